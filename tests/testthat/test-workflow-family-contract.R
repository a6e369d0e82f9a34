# The contract every response family keeps, run over one table of families
# and variants. A new family (or variant) is one more row of `contract_cases`:
# a function that makes its data from a truth, the fit's arguments, and the
# base-R fit on a set of columns that its naive columns must equal.
#
#   - the naive columns are the base-R fit's (lm(), glm(), coxph()) on the
#     selected set;
#   - units: rescaling a column of x by c divides its coefficient and its
#     intervals by c and leaves the rest of the table as it was;
#   - a fit saved with saveRDS() answers every method in a fresh session as
#     it does in this one;
#   - design_check() runs on the fit;
#   - selection_targets() at the truth the data were drawn from gives the
#     true coefficients when the selected set holds every variable with an
#     effect (the simulations' truth, as truth_mean() makes it).

skip_if_not_installed("survival")
skip_if_not_installed("callr")

contract_design <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  colnames(X) <- paste0("x", seq_len(p))
  X
}

# Cox's variants: Efron's ties (the default) or Breslow's, strata (glmnet's
# stratifySurv() response, coxph()'s strata() term) and counting-process
# (start, stop] data with delayed entry. The times are rounded so that events
# tie. `info` carries what the reference needs beside the response.
cox_case <- function(ties = NULL, stratified = FALSE, counting = FALSE) {
  list(
    family = "cox", beta = c(0.9, -0.7),
    data = function(X, eta) {
      n <- nrow(X)
      g <- rep(1:3, length.out = n)
      event <- stats::rexp(n, exp(eta + if (stratified) 0.5 * (g - 2) else 0))
      censor <- stats::rexp(n, 0.3)
      time <- round(pmin(event, censor), 2) + 0.01
      status <- as.numeric(event <= censor)
      surv <- if (counting) survival::Surv(round(time * stats::runif(n, 0, 0.5), 2), time, status) else
        survival::Surv(time, status)
      y <- if (stratified) glmnet::stratifySurv(surv, g) else surv
      list(y = y, args = if (!is.null(ties)) list(ties = ties), info = list(surv = surv, g = g))
    },
    reference = function(y, XS, args, info) {
      ties <- if (is.null(args$ties)) "efron" else args$ties
      surv <- info$surv
      g <- info$g
      # coxph() knows strata() as a special by its name, found here.
      if (stratified) {
        strata <- survival::strata
        return(survival::coxph(surv ~ XS + strata(g), ties = ties))
      }
      survival::coxph(surv ~ XS, ties = ties)
    }
  )
}

# Each case: data(X, beta) → list(y, args, info), the fit's extra arguments
# and what the reference needs beside them; and reference(y, XS, args, info)
# → the base-R fit on the columns XS, whose
# coefficients and standard errors (slopes only) the naive columns equal.
contract_cases <- list(
  gaussian = list(
    family = "gaussian", beta = c(1, -0.8),
    data = function(X, eta) list(y = 2 + eta + stats::rnorm(nrow(X)), args = list()),
    reference = function(y, XS, args, info) stats::lm(y ~ XS)
  ),
  binomial = list(
    family = "binomial", beta = c(1.2, -1),
    data = function(X, eta) list(y = stats::rbinom(nrow(X), 1, stats::plogis(0.3 + eta)), args = list()),
    reference = function(y, XS, args, info) {
      stats::glm(y ~ XS, family = stats::binomial(), control = stats::glm.control(epsilon = 1e-12))
    }
  ),
  grouped_binomial = list(
    family = "binomial", beta = c(0.8, -0.6),
    data = function(X, eta) {
      trials <- sample(1:6, nrow(X), replace = TRUE)
      successes <- stats::rbinom(nrow(X), trials, stats::plogis(-0.2 + eta))
      list(y = cbind(successes, failures = trials - successes), args = list())
    },
    reference = function(y, XS, args, info) {
      stats::glm(y ~ XS, family = stats::binomial(), control = stats::glm.control(epsilon = 1e-12))
    }
  ),
  poisson_offset = list(
    family = "poisson", beta = c(0.5, -0.4),
    data = function(X, eta) {
      offset <- log(stats::runif(nrow(X), 1, 3))
      list(y = stats::rpois(nrow(X), exp(0.2 + eta + offset)), args = list(offset = offset))
    },
    reference = function(y, XS, args, info) {
      stats::glm(y ~ XS, family = stats::poisson(), offset = args$offset,
                 control = stats::glm.control(epsilon = 1e-12))
    }
  ),
  cox_efron = cox_case(),
  cox_breslow = cox_case(ties = "breslow"),
  cox_strata = cox_case(stratified = TRUE),
  cox_start_stop = cox_case(counting = TRUE)
)

# A fit of each case, on n = 300 rows and p = 8 columns, with its data.
contract_fit <- function(case, seed = 1, X = contract_design(300, 8, seed)) {
  beta <- c(case$beta, numeric(ncol(X) - length(case$beta)))
  set.seed(seed + 100)
  d <- case$data(X, drop(X %*% beta))
  fit <- do.call(selective_lasso, c(list(X, d$y, family = case$family, seed = seed, progress = FALSE), d$args))
  list(fit = fit, X = X, y = d$y, args = d$args, info = d$info, beta = beta)
}

contract_fits <- lapply(contract_cases, contract_fit)

test_that("every family's naive columns are the base-R fit on the selected set", {
  for (name in names(contract_cases)) {
    case <- contract_cases[[name]]
    made <- contract_fits[[name]]
    fit <- made$fit
    rows <- fit$table$type == "selected"
    expect_gte(sum(rows), 2)
    reference <- case$reference(made$y, made$X[, fit$selected, drop = FALSE], made$args, made$info)
    slopes <- utils::tail(stats::coef(reference), sum(rows))
    se <- utils::tail(sqrt(diag(stats::vcov(reference))), sum(rows))
    expect_equal(fit$table$estimate[rows], unname(slopes), tolerance = 1e-6, label = name)
    expect_equal(fit$table$naive_se[rows], unname(se), tolerance = 1e-6, label = name)
    # The refit that the methods read is the same fit.
    expect_equal(unname(stats::coef(fit)[fit$selected]), unname(slopes), tolerance = 1e-6, label = name)
  }
})

test_that("every family is equivariant in the units of a column", {
  for (name in names(contract_cases)) {
    made <- contract_fits[[name]]
    fit <- made$fit
    j <- match(fit$selected[1], colnames(made$X))
    scaled <- made$X
    scaled[, j] <- scaled[, j] * 1000
    refit <- do.call(selective_lasso, c(list(scaled, made$y, family = contract_cases[[name]]$family, seed = 1,
                                             progress = FALSE), made$args))
    expect_identical(refit$table$variable, fit$table$variable)
    factor <- ifelse(refit$table$variable == colnames(made$X)[j], 1000, 1)
    for (column in c("estimate", "lower", "upper", "naive_lower", "naive_upper", "median_unbiased")) {
      expect_equal(refit$table[[column]] * factor, fit$table[[column]], tolerance = 1e-6,
                   label = paste(name, column))
    }
    expect_equal(refit$table$pvalue, fit$table$pvalue, tolerance = 1e-6, label = name)
  }
})

test_that("a saved fit of every family answers its methods in a fresh session", {
  answers <- function(fit) {
    dev <- tempfile(fileext = ".pdf")
    grDevices::pdf(dev)
    on.exit({
      grDevices::dev.off()
      unlink(dev)
    })
    graphics_ok <- tryCatch({
      plot(fit)
      TRUE
    }, error = function(e) conditionMessage(e))
    list(print = utils::capture.output(print(fit)), summary = utils::capture.output(summary(fit)),
         coef = stats::coef(fit), confint = stats::confint(fit, level = 0.9), vcov = stats::vcov(fit),
         nobs = stats::nobs(fit), fitted = stats::fitted(fit), predict = stats::predict(fit, type = "response"),
         residuals = tryCatch(stats::residuals(fit), error = function(e) "refused"),
         tidy = dorvemat::tidy(fit, conf.int = TRUE), glance = dorvemat::glance(fit),
         frame = as.data.frame(fit), family = stats::family(fit)$family, plot = graphics_ok)
  }
  files <- vapply(contract_fits, function(made) {
    path <- tempfile(fileext = ".rds")
    saveRDS(made$fit, path)
    path
  }, character(1))
  on.exit(unlink(files))
  fresh <- callr::r(function(files, answers) {
    lapply(files, function(path) answers(readRDS(path)))
  }, list(files = files, answers = answers), libpath = .libPaths())
  for (name in names(contract_fits)) {
    here <- answers(contract_fits[[name]]$fit)
    expect_identical(fresh[[name]]$plot, TRUE, label = name)
    expect_equal(fresh[[name]], here, label = name)
  }
  # A Cox fit reads as one: coxph()'s naive table and hazard ratios.
  cox <- answers(contract_fits$cox_efron$fit)
  expect_true(any(grepl("Naive, coxph() on the selected", cox$summary, fixed = TRUE)))
  rows <- dorvemat:::plot_rows(contract_fits$cox_efron$fit, "estimate", NULL, TRUE, TRUE)
  expect_match(attr(rows, "xlab"), "^hazard ratio")
})

test_that("design_check() runs for every family and selection_targets() gives the simulations' truth", {
  for (name in names(contract_cases)) {
    case <- contract_cases[[name]]
    made <- contract_fits[[name]]
    fit <- made$fit
    family <- stats::family(fit)
    check <- design_check(fit, beta = made$beta, nsim = 2, seed = 3, x = made$X, null_run = FALSE)
    expect_s3_class(check, "design_check")
    expect_identical(check$family, case$family)
    expect_true(any(is.na(check$errors)), label = name)
    # The truth design_check() simulates from: its mean, with the intercept
    # that keeps the fit's mean response. With every variable of the truth
    # selected, the targets of the selected variables are their true
    # coefficients.
    mean <- dorvemat:::truth_mean(family, made$X, made$beta, fit$y_mean, fit$weights, fit$offset)
    expect_true(all(which(made$beta != 0) %in% fit$variables[fit$table$type == "selected"]), label = name)
    targets <- selection_targets(fit, mean, made$X)
    rows <- fit$table$type == "selected"
    expect_equal(unname(targets[rows]), made$beta[fit$variables[rows]], tolerance = 1e-6, label = name)
  }
})

test_that("a likelihood family's records of a block of contrasts are those made one by one", {
  X <- contract_design(200, 10, 4)
  eta <- drop(X[, 1:2] %*% c(1, -0.8))
  set.seed(5)
  responses <- list(binomial = stats::rbinom(200, 1, stats::plogis(eta)),
                    cox = cbind(time = stats::rexp(200, exp(eta)), status = stats::rbinom(200, 1, 0.8)))
  for (family in names(responses)) {
    problem <- stage_problem(X, responses[[family]], 0.05, family, standardize = TRUE)
    sol <- dorvemat:::solve_stage(problem)
    model <- dorvemat:::model_stage(problem, sol, list(kappa = 1), NULL)
    E <- sol$status$E + 1L
    expect_gte(length(E), 2)
    constraints <- model$constraints(model$Z, model$Z_noisy)
    V <- cbind(replace(numeric(10), E[1], 1), replace(numeric(10), E[1:2], c(0.5, -2)))
    block <- constraints$compute_contrasts(Matrix::Matrix(V, sparse = TRUE))
    for (k in 1:2) {
      expect_equal(block[[k]], constraints$compute_contrast(V[, k]), tolerance = 1e-12, label = family)
    }
  }
})

test_that("the family constructor checks the members every family carries", {
  families <- lapply(c("gaussian", "binomial", "poisson", "cox"), dorvemat:::response_family, NULL)
  for (family in families) {
    expect_s3_class(family, "selective_family")
    expect_true(all(dorvemat:::family_members %in% names(family)))
  }
  # gaussian, binomial and poisson extend R's family objects, Cox's is its own.
  expect_identical(vapply(families, inherits, logical(1), "family"), c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(families[[2]]$dev.resids, stats::binomial()$dev.resids)
  members <- unclass(families[[1]])[dorvemat:::family_members]
  expect_s3_class(dorvemat:::new_selective_family(members), "selective_family")
  broken <- list(
    list(change = function(m) m[names(m) != "model"], msg = "needs the member\\(s\\) model"),
    list(change = function(m) replace(m, "intercept", list("yes")), msg = "`intercept` must be TRUE or FALSE"),
    list(change = function(m) replace(m, "naive", list(1)), msg = "`naive` must be a function"),
    list(change = function(m) replace(m, "cv_args", list("glmnet")), msg = "`cv_args` must be a function or NULL"),
    list(change = function(m) {
      m$labels$ratio <- NULL
      m
    }, msg = "labels need")
  )
  for (case in broken) expect_error(dorvemat:::new_selective_family(case$change(members)), case$msg)
})
