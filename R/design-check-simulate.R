# One simulated response and its refit. The response and the seed of the
# refit's randomization are both drawn from the replication's own random
# number stream, so a replication gives the same result on any worker.
simulate_replication <- function(task, means, design, family, noise_sd, settings, progress,
                                 observed = NULL) {
  mu <- means[[task$run]]
  y <- family$simulate(mu, noise_sd, settings$weights, observed)
  fit_seed <- sample.int(.Machine$integer.max, 1L)
  # A refit that fails (say, sigma cannot be estimated from one simulated
  # response, or a binary response has one class or is separated by the
  # selected variables) is recorded, not allowed to end the whole check.
  fit <- tryCatch(
    suppressMessages(do.call(selective_lasso, c(list(x = design, y = y), settings,
                                                list(seed = fit_seed, progress = FALSE)))),
    error = function(e) conditionMessage(e)
  )
  progress()
  if (is.character(fit)) return(list(rows = NULL, selected = integer(0), error = fit))
  tab <- fit$table
  rows <- data.frame(
    run = rep(task$run, nrow(tab)), replication = rep(task$replication, nrow(tab)),
    column = fit$variables, type = tab$type,
    target = unname(selection_targets(fit, mu, design)),
    estimate = tab$estimate, std_error = tab$std_error,
    lower = tab$lower, upper = tab$upper,
    naive_lower = tab$naive_lower, naive_upper = tab$naive_upper,
    pvalue = tab$pvalue, naive_pvalue = tab$naive_pvalue,
    stringsAsFactors = FALSE
  )
  list(rows = rows, selected = fit$variables[tab$type == "selected"], error = NA_character_)
}

# The design of the call: given as `x`, or the call's `x` evaluated where the
# call was made; for a formula, its model matrix without the intercept, built
# from `data` or the call's data.
call_design <- function(call, x, data, envir) {
  if (!is.null(x)) return(x)
  design <- tryCatch(eval(call$x, envir), error = function(e) NULL)
  if (is.null(design)) {
    arg_error("the design `", deparse(call$x)[1], "` of the call is not found from `envir`; ",
              "pass it as `x`")
  }
  if (!inherits(design, "formula")) return(design)
  if (!is.null(data)) call$data <- data
  tryCatch(formula_frame(call, envir)$x, dorvemat_argument_error = function(e) stop(e),
           error = function(e) {
             arg_error("the data of the formula call are not found from `envir` (",
                       conditionMessage(e), "); pass them as `data`")
           })
}

# The arguments of the refits: those of the call, evaluated once where the
# call was made, replaced by the ones given to design_check(). The design,
# the response, the seed and the progress bar are set per replication.
refit_settings <- function(call, overrides, envir) {
  fixed <- c("x", "y", "data", "subset", "na.action", "seed", "progress", "weights", "offset", "cluster")
  args <- as.list(call)[-1L]
  args <- args[setdiff(names(args), fixed)]
  settings <- lapply(args, eval, envir = envir)
  if (length(overrides)) {
    names_given <- names(overrides)
    if (is.null(names_given) || any(names_given == "")) {
      arg_error("the arguments in `...` must be named arguments of selective_lasso()")
    }
    unknown <- setdiff(names_given, setdiff(names(formals(selective_lasso)), fixed))
    if (length(unknown)) {
      arg_error("`", unknown[1], "` in `...` is not an argument of selective_lasso() that a refit can ",
                "change (the design, response, weights, offset, seed and progress are set by design_check)")
    }
    settings[names_given] <- overrides
  }
  settings
}

check_count <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) || value < 1 ||
      value != round(value) || !is.finite(value)) {
    arg_error("`", name, "` must be a whole number of at least 1")
  }
  as.integer(value)
}

# The true coefficients on the original scale, one per column.
check_truth <- function(beta, fit, names) {
  if (is.null(beta)) {
    beta <- numeric(fit$p)
    selected <- fit$table$type == "selected"
    beta[fit$variables[selected]] <- fit$table$estimate[selected]
    return(beta)
  }
  if (!is.numeric(beta) || length(beta) != fit$p || any(!is.finite(beta))) {
    arg_error("`beta` must be ", fit$p, " finite numbers, one per column of the design")
  }
  if (!is.null(names(beta))) {
    if (is.null(names) || anyDuplicated(names) || !setequal(names(beta), names) ||
        anyDuplicated(names(beta))) {
      arg_error("the names of `beta` must name each column of the design once")
    }
    beta <- beta[names]
  }
  unname(as.numeric(beta))
}
