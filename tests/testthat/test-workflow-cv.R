# Cross-validation of a Cox fit's lambda on a given randomized copy: the
# package's own path, against cv.glmnet where the two coincide.
cv_on_copy <- function(family, x, y, shift, foldid, weights = NULL, offset = NULL, alpha = 1, pf = NULL,
                       standardize = TRUE, lower = -Inf, type.measure = "default", ties = NULL) {
  p <- ncol(x)
  fam <- dorvemat:::response_family(family, NULL, ties)
  units <- fam$units(x, fam$check_y(y, nrow(x), weights)$y, standardize, paste0("X", seq_len(p)),
                     weights = weights, offset = offset)
  settings <- list(family = fam, alpha = alpha, penalty_factor = if (is.null(pf)) rep(1, p) else pf,
                   lower = rep_len(lower, p), upper = rep(Inf, p), standardize = standardize)
  spec <- fam$cv_args(units, shift)
  off <- if (is.null(spec$offset)) numeric(nrow(x)) else spec$offset
  spec$offset_rows <- function(rows) off[rows]
  dorvemat:::cv_path_lambda(units, settings, spec, foldid, list(type.measure = type.measure))
}

test_that("Cox cross-validation without randomization is glmnet's grouped partial-likelihood deviance", {
  # Without ties Breslow's partial likelihood is glmnet's, and with no
  # randomized linear term the held-out loss is cv.glmnet's Cox deviance.
  set.seed(12)
  n <- 150
  x <- matrix(rnorm(n * 8), n, 8)
  time <- rexp(n, exp(0.8 * x[, 1] - 0.6 * x[, 2]))
  censor <- rexp(n, 0.3)
  y <- survival::Surv(pmin(time, censor), as.numeric(time <= censor))
  foldid <- sample(rep_len(1:5, n))
  ours <- cv_on_copy("cox", x, y, numeric(n), foldid, ties = "breslow")
  theirs <- glmnet::cv.glmnet(x, y, family = "cox", foldid = foldid)
  expect_equal(ours, c(lambda.min = theirs$lambda.min, lambda.1se = theirs$lambda.1se), tolerance = 1e-8)
})

test_that("a Cox fit cross-validates its lambda, repeats it by seed and honours the folds", {
  set.seed(13)
  n <- 120
  x <- matrix(rnorm(n * 6), n, 6)
  time <- rexp(n, exp(0.9 * x[, 1]))
  y <- survival::Surv(pmin(time, 2), as.numeric(time <= 2))
  fit_cv <- function(...) suppressMessages(selective_lasso(x, y, family = "cox", seed = 3, progress = FALSE, ...))
  fit <- fit_cv(lambda = "lambda.1se", nfolds = 4)
  expect_true(fit$lambda == fit$lambda_rule$cv[["lambda.1se"]])
  expect_true(fit$lambda_rule$cv[["lambda.min"]] <= fit$lambda)
  expect_output(print(fit), "lambda.1se, 4-fold cross-validation on a randomized copy of y", fixed = TRUE)
  expect_identical(fit_cv(lambda = "lambda.1se", nfolds = 4)$table, fit$table)
  expect_identical(fit_cv(lambda = fit$lambda)$table, fit$table)
  # The folds given are the folds used: renaming them changes nothing, and
  # other folds change the scores.
  folds <- rep_len(1:4, n)
  given <- fit_cv(lambda = "lambda.min", foldid = folds)
  expect_identical(fit_cv(lambda = "lambda.min", foldid = c(2L, 1L, 4L, 3L)[folds])$lambda_rule$cv,
                   given$lambda_rule$cv)
  expect_error(fit_cv(lambda = "lambda.min", type.measure = "mse"), "`type.measure = \"mse\"` needs fitted means")
})

test_that("the native Newton steps of the Cox path choose the lambda of the R-level steps", {
  # The same randomized problems solved by the family's compiled proximal
  # Newton steps and, with that member taken away, by the R-level steps:
  # tied times under Efron's rule, weights, an elastic net and a bound.
  set.seed(14)
  n <- 140
  x <- matrix(rnorm(n * 7), n, 7)
  time <- round(rexp(n, exp(0.7 * x[, 1] - 0.5 * x[, 3])), 1)
  y <- survival::Surv(pmin(time, 1.5), as.numeric(time <= 1.5))
  weights <- runif(n, 0.5, 2)
  foldid <- sample(rep_len(1:4, n))
  shift <- rnorm(n, sd = 0.5)
  native <- dorvemat:::response_family("cox", NULL, "efron")
  per_lambda <- native
  per_lambda$lasso_path <- NULL
  plain <- per_lambda
  plain$proximal_newton <- NULL
  choose <- function(fam) {
    units <- fam$units(x, fam$check_y(y, n, weights)$y, TRUE, paste0("X", 1:7), weights = weights)
    settings <- list(family = fam, alpha = 0.7, penalty_factor = c(0.5, rep(1, 6)), lower = c(0, rep(-Inf, 6)),
                     upper = rep(Inf, 7), standardize = TRUE)
    spec <- fam$cv_args(units, shift)
    off <- if (is.null(spec$offset)) numeric(n) else spec$offset
    spec$offset_rows <- function(rows) off[rows]
    dorvemat:::cv_path_lambda(units, settings, spec, foldid, list(type.measure = "default"))
  }
  expect_false(is.null(native$proximal_newton) || is.null(native$lasso_path))
  expect_equal(choose(native), choose(plain), tolerance = 1e-12)
  expect_equal(choose(per_lambda), choose(plain), tolerance = 1e-12)
})

test_that("the compiled Cox path solves every lambda to its KKT conditions and ends by glmnet's rules", {
  # Checked by the R-level partial likelihood: tied counting-process data in
  # two strata under Efron's rule, weights, an offset, a randomized linear
  # term, an elastic net, an unpenalized column and a bound at 0.
  set.seed(15)
  n <- 160
  p <- 12
  x <- matrix(rnorm(n * p), n, p)
  time <- ceiling(rexp(n, exp(0.8 * x[, 1] - 0.6 * x[, 2] + 0.4 * x[, 3])) * 4) / 4
  status <- rbinom(n, 1, 0.8)
  y <- survival::Surv(time * runif(n, 0, 0.5), time, status)
  fam <- dorvemat:::cox_family(NULL, "efron", rep(1:2, length.out = n))
  y <- fam$check_y(y, n)$y
  v <- runif(n, 0.5, 2)
  offset <- 0.3 * x[, 4]
  linear <- v * rnorm(n, sd = 0.5)
  design <- new(dorvemat:::DesignCpp, x, colMeans(x), apply(x, 2, sd))
  pf <- c(0, rep(1, p - 1))
  alpha <- 0.8
  lower <- c(-Inf, 0, rep(-Inf, p - 2))
  upper <- rep(Inf, p)
  lambda <- exp(seq(log(0.5), log(0.002), length.out = 30))
  path <- dorvemat:::cox_lasso_path(design, dorvemat:::cox_risk_sets_of(y, v), offset, linear, sum(v) * alpha * pf,
                                    sum(v) * (1 - alpha) * pf, lower, upper, lambda, FALSE)
  expect_false(path$failed)
  expect_identical(path$fitted, length(lambda))
  for (k in seq_along(lambda)) {
    beta <- path$beta[, k]
    eta <- offset + design$multiply(beta)
    d <- fam$derivatives(y, eta, v)
    G <- design$multiply_transpose(d$gradient - linear) + lambda[k] * sum(v) * (1 - alpha) * pf * beta
    pen <- lambda[k] * sum(v) * alpha * pf
    expect_lte(dorvemat:::kkt_violation(beta, G, pen, lower, upper), 1e-8 * max(1, pen))
    expect_equal(path$loss[k], fam$nll(y, eta, v) - sum(linear * eta), tolerance = 1e-12)
  }
  expect_true(any(path$beta[1, ] != 0) && all(path$beta[2, ] >= 0) && any(path$beta[2, ] == 0))

  # Its own grid: the first lambda is lambda_max with beta = 0, and the path
  # stops at the first lambda from the fifth on where the fraction of the
  # null loss explained passes 0.999 or gains less than 1e-5.
  own <- dorvemat:::cox_lasso_path(design, dorvemat:::cox_risk_sets_of(y, v), offset, linear, rep(sum(v), p),
                                   numeric(p), rep(-Inf, p), upper, exp(seq(log(0.4), log(4e-5), length.out = 100)),
                                   TRUE, 5, 0.999, 1e-5)
  expect_true(all(own$beta[, 1] == 0) && own$loss[1] == own$null_loss)
  ratio <- 1 - own$loss / own$null_loss
  stops <- which(seq_along(ratio) >= 5 & (ratio > 0.999 | c(Inf, diff(ratio)) < 1e-5))
  expect_false(own$failed)
  expect_identical(own$fitted, stops[1])
})
