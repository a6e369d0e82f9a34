# Hostile inputs at the R level: weights and offsets at extreme scales,
# formula specials and cv.glmnet objects made for another problem, each fit
# in its own R process under a time limit. An outcome is sound when it is a
# fit whose estimates on its selected set agree with the reference (glm(),
# lm() or coxph() on the same set, weights and offset), or an error that
# names an argument of the call (`weights`, `offset`, `lambda`, …, or a
# term of the formula). Anything
# else (a crash, a hang, a wrong estimate, an error that names no argument)
# is a fault.
#
#   R_LIBS=<library> Rscript inst/simulation/hostile-r.R [out.csv]
#
# The cases that found faults are kept as tables in
# tests/testthat/test-workflow-extremes.R.

args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "hostile-r.csv"
time_limit <- 120

# One case: list(fun, args), run in a fresh process (callr sends the
# function without its environment, so everything it needs is in `args`),
# which fits and returns list(estimate, reference) or lets its error through.
run_case <- function(label, case) {
  result <- tryCatch(
    callr::r(case$fun, args = case$args, timeout = time_limit,
             env = c(callr::rcmd_safe_env(), R_LIBS = Sys.getenv("R_LIBS"))),
    callr_timeout_error = function(e) list(outcome = "hang"),
    error = function(e) {
      message <- conditionMessage(if (!is.null(e$parent)) e$parent else e)
      crashed <- inherits(e, "callr_status_error") && is.null(e$parent)
      list(outcome = if (crashed) "crash" else "error", message = message)
    }
  )
  if (is.null(result$outcome)) {
    agree <- length(result$estimate) == length(result$reference) &&
      isTRUE(all.equal(result$estimate, result$reference, tolerance = 1e-5))
    result <- list(outcome = if (anyNA(result$reference)) "no reference" else if (agree) "agrees" else "disagrees",
                   message = paste(signif(result$estimate, 4), collapse = " "))
  }
  sound <- result$outcome == "agrees" ||
    (result$outcome == "error" && grepl("`[A-Za-z_.]+`|the formula|^unused argument \\(", result$message))
  data.frame(case = label, outcome = result$outcome, sound = sound,
             message = substr(gsub("\\s+", " ", result$message), 1, 200), stringsAsFactors = FALSE)
}

# A fit of `family` on simulated data with the weights and offset given, and
# the reference fit of the same family on its selected set.
glm_case <- function(family, weights = NULL, offset = NULL, n = 200) {
  list(args = list(family = family, weights = weights, offset = offset, n = n), fun = function(family, weights,
                                                                                              offset, n) {
    library(dorvemat)
    set.seed(1)
    x <- matrix(rnorm(n * 10), n)
    eta <- 0.8 * x[, 1] - 0.6 * x[, 2]
    y <- switch(family,
                gaussian = eta + rnorm(n),
                binomial = rbinom(n, 1, plogis(eta)),
                poisson = rpois(n, exp(0.3 + 0.5 * eta)),
                cox = {
                  t <- rexp(n, exp(eta))
                  c <- rexp(n, 0.3)
                  cbind(time = pmin(t, c), status = as.numeric(t <= c))
                })
    fit <- selective_lasso(x, y, family = family, weights = weights, offset = offset, seed = 1)
    selected <- fit$variables[fit$table$type == "selected"]
    estimate <- fit$table$estimate[fit$table$type == "selected"]
    if (!length(selected)) return(list(estimate = numeric(0), reference = numeric(0)))
    # The estimates do not depend on a common scale of the weights; the
    # references are given weights of mean 1, which they can compute with.
    relative <- if (!is.null(weights)) weights / mean(weights)
    reference <- tryCatch(suppressWarnings(if (family == "cox") {
      shift <- if (is.null(offset)) numeric(n) else offset
      stats::coef(survival::coxph(survival::Surv(y[, 1], y[, 2]) ~ x[, selected] + offset(shift),
                                  weights = relative, ties = "efron"))
    } else {
      # glm()'s default 25 iterations stop short when one row's offset is
      # far from the rest.
      stats::coef(stats::glm(y ~ x[, selected], family = family, weights = relative, offset = offset,
                             control = stats::glm.control(epsilon = 1e-12, maxit = 200)))[-1]
    }), error = function(e) NULL)
    if (is.null(reference)) reference <- rep(NA_real_, length(estimate))
    list(estimate = estimate, reference = unname(reference))
  })
}

one_row <- function(value, n = 200) replace(numeric(n), 1, value)

cases <- list()
for (family in c("gaussian", "binomial", "poisson", "cox")) {
  scales <- list(
    "all 1e-300" = rep(1e-300, 200), "all 1e300" = rep(1e300, 200), "all 1000" = rep(1000, 200),
    "one 1e100" = replace(rep(1, 200), 1, 1e100), "one 1e-100" = replace(rep(1, 200), 1, 1e-100),
    "whole 1-3" = rep_len(1:3, 200))
  for (name in names(scales)) {
    cases[[paste(family, "weights", name)]] <- glm_case(family, weights = scales[[name]])
  }
  for (value in c(-800, -300, -30, 30, 100, 300, 354, 355, 800, 1e300)) {
    cases[[paste(family, "offset one row", value)]] <- glm_case(family, offset = one_row(value))
  }
  cases[[paste(family, "offset all 500")]] <- glm_case(family, offset = rep(500, 200))
}

# Formula specials: offset() terms, strata() outside Cox, poly() and I().
formula_case <- function(formula, family, reference) {
  list(args = list(formula = formula, family = family, reference = reference),
       fun = function(formula, family, reference) {
    library(dorvemat)
    set.seed(2)
    n <- 150
    d <- data.frame(a = rnorm(n), b = rnorm(n), g = rep(1:3, 50), o = runif(n))
    d$y <- switch(family, gaussian = d$a + rnorm(n), binomial = rbinom(n, 1, plogis(d$a)),
                  poisson = rpois(n, exp(d$o + 0.5 * d$a)))
    fit <- selective_lasso(formula, data = d, family = family, seed = 1)
    selected <- fit$table$type == "selected"
    names_selected <- fit$table$variable[selected]
    # The reference is glm() on the selected columns of the model matrix,
    # with the formula's offset.
    frame <- stats::model.frame(reference, d)
    columns <- stats::model.matrix(reference, frame)[, names_selected, drop = FALSE]
    shift <- stats::model.offset(frame)
    ref <- suppressWarnings(stats::glm(d$y ~ columns, family = family,
                                       offset = if (is.null(shift)) numeric(nrow(d)) else shift))
    list(estimate = fit$table$estimate[selected], reference = unname(stats::coef(ref)[-1]))
  })
}
cases[["poisson offset() term"]] <- formula_case(y ~ a + b + offset(o), "poisson", y ~ a + b + offset(o))
cases[["gaussian strata()"]] <- formula_case(y ~ a + survival::strata(g), "gaussian", y ~ a)
cases[["binomial strata()"]] <- formula_case(y ~ a + b + survival::strata(g), "binomial", y ~ a + b)
cases[["gaussian poly()"]] <- formula_case(y ~ poly(a, 2) + b, "gaussian", y ~ poly(a, 2) + b)
cases[["gaussian I()"]] <- formula_case(y ~ a + I(a^2) + b, "gaussian", y ~ a + I(a^2) + b)

# cv.glmnet objects that differ from the fit in each recorded way.
cv_case <- function(make_cv, fit_args = list()) {
  list(args = list(make_cv = make_cv, fit_args = fit_args), fun = function(make_cv, fit_args) {
    library(dorvemat)
    set.seed(3)
    n <- 150
    x <- matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("v", 1:8)))
    y <- rbinom(n, 1, plogis(x[, 1] - x[, 2]))
    cv <- make_cv(x, y)
    fit <- do.call(selective_lasso, c(list(x, y, family = "binomial", lambda = cv, seed = 1), fit_args))
    selected <- fit$variables[fit$table$type == "selected"]
    ref <- stats::glm(y ~ x[, selected], family = "binomial")
    list(estimate = fit$table$estimate[fit$table$type == "selected"], reference = unname(stats::coef(ref)[-1]))
  })
}
cases[["cv alpha 0.2"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y, family = "binomial", alpha = 0.2))
cases[["cv standardize FALSE"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y, family = "binomial",
                                                                          standardize = FALSE))
cases[["cv fewer columns"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x[, -8], y, family = "binomial"))
cases[["cv renamed column"]] <- cv_case(function(x, y) {
  colnames(x)[2] <- "other"
  glmnet::cv.glmnet(x, y, family = "binomial")
})
cases[["cv fewer rows"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x[-1, ], y[-1], family = "binomial"))
cases[["cv probit"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y, family = binomial(link = "probit")))
cases[["cv gaussian"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y))
cases[["cv same settings"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y, family = "binomial"))
cases[["cv lambda vector"]] <- cv_case(function(x, y) glmnet::cv.glmnet(x, y, family = "binomial")$lambda)
cases[["cv foldid"]] <- cv_case(function(x, y) "lambda.min", list(foldid = rep(1:5, 30)))
cases[["cv type.measure"]] <- cv_case(function(x, y) "lambda.min", list(type.measure = "auc"))

results <- do.call(rbind, lapply(names(cases), function(label) {
  row <- run_case(label, cases[[label]])
  cat(sprintf("%-40s %-10s %s\n", label, row$outcome, row$message))
  row
}))
utils::write.table(results, out_file, sep = ",", row.names = FALSE, qmethod = "double")
cat("\n", sum(!results$sound), "of", nrow(results), "outcomes unsound\n")
