# The compiled binomial and Poisson cross-validation path against cv.glmnet
# given the family object of the randomized deviance, on the same randomized
# copy of y and the same folds: the same grid, mean scores and standard
# errors, the same lambda.min and lambda.1se, and the same warnings.

warnings_of <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = sort(unique(seen)))
}

test_that("the compiled path's cross-validation is cv.glmnet's on the randomized copy", {
  cases <- list(
    list(family = "binomial", n = 80, p = 6, alpha = 1, type = "deviance"),
    list(family = "poisson", n = 90, p = 7, alpha = 1, type = "mse", weights = TRUE, offset = TRUE),
    # An unpenalized column (the start is its GLM), a bound at 0, a rare
    # binary column that is constant in some folds (left out there), the
    # elastic net and real weights.
    list(family = "binomial", n = 70, p = 6, alpha = 0.5, type = "mae", weights = TRUE, special = TRUE),
    # More columns than rows: the shorter grid and fits that run off.
    list(family = "poisson", n = 40, p = 60, alpha = 1, type = "deviance"))
  for (case in cases) {
    set.seed(case$n + case$p)
    n <- case$n
    p <- case$p
    x <- matrix(rnorm(n * p), n, p)
    eta <- drop(x[, 1:3] %*% c(0.8, -0.5, 0.4))
    offset <- if (isTRUE(case$offset)) rnorm(n, sd = 0.3)
    weights <- if (isTRUE(case$weights)) sample(c(0.5, 1, 2), n, replace = TRUE)
    pf <- rep(1, p)
    lower <- rep(-Inf, p)
    if (isTRUE(case$special)) {
      x[, p] <- c(1, 1, rep(0, n - 2))
      pf[2] <- 0
      lower[3] <- 0
    }
    y <- if (case$family == "binomial") rbinom(n, 1, plogis(eta)) else rpois(n, exp(eta + if (is.null(offset)) 0 else offset))
    family <- dorvemat:::response_family(case$family, NULL, NULL)
    units <- family$units(x, family$check_y(y, n, weights)$y, TRUE, paste0("X", seq_len(p)), weights = weights,
                          offset = offset)
    spec <- family$cv_args(units, rnorm(n, sd = 0.4))
    foldid <- sample(rep_len(1:5, n))
    settings <- list(alpha = case$alpha, standardize = TRUE, penalty_factor = pf, lower = lower, upper = rep(Inf, p))
    ours <- warnings_of(dorvemat:::cv_glm_scores(x, spec$y, weights, spec$offset, spec$family, settings, foldid,
                                                 case$type))
    theirs <- warnings_of(glmnet::cv.glmnet(x, spec$y, family = spec$family, weights = weights, offset = spec$offset,
                                            alpha = case$alpha, penalty.factor = pf, lower.limits = lower,
                                            foldid = foldid, type.measure = case$type))
    label <- paste(case$family, n, p, case$type)
    expect_equal(ours$value$lambda, theirs$value$lambda, tolerance = 1e-12, info = label)
    expect_equal(ours$value$cvm, unname(theirs$value$cvm), tolerance = 1e-8, info = label)
    expect_equal(ours$value$cvsd, unname(theirs$value$cvsd), tolerance = 1e-8, info = label)
    rule <- dorvemat:::cv_rule(ours$value$lambda, ours$value$cvm, ours$value$cvsd)
    expect_equal(rule, c(lambda.min = theirs$value$lambda.min, lambda.1se = theirs$value$lambda.1se),
                 tolerance = 1e-12, info = label)
    expect_identical(ours$warnings, theirs$warnings, info = label)
  }
})

test_that("a logistic fit's cross-validated lambda is the same under a multisession plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  set.seed(7)
  x <- matrix(rnorm(120 * 8), 120)
  y <- rbinom(120, 1, plogis(x[, 1] - x[, 2]))
  fit_with <- function() {
    suppressMessages(selective_lasso(x, y, family = "binomial", lambda = "lambda.1se", nfolds = 4, seed = 5,
                                     progress = FALSE))$lambda_rule$cv
  }
  sequential <- fit_with()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit_with(), sequential)
})
