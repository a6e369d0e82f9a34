# Cross-validation of lambda on a given randomized copy of the response:
# the package's own path against cv.glmnet run on the same copy and folds.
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

test_that("a GLM's lambda is cv.glmnet's on the same randomized copy and folds", {
  set.seed(11)
  n <- 120
  p <- 12
  x <- matrix(rnorm(n * p), n, p)
  eta <- 0.7 * x[, 1] - 0.6 * x[, 2]
  sparse_x <- x
  sparse_x[abs(sparse_x) < 0.8] <- 0
  sparse_x <- Matrix::Matrix(sparse_x, sparse = TRUE)
  counts <- rpois(n, exp(eta))
  cases <- list(
    list(family = "binomial", x = x, y = rbinom(n, 1, plogis(eta))),
    list(family = "binomial", x = x, y = rbinom(n, 1, plogis(eta)), weights = runif(n, 0.5, 2),
         offset = rnorm(n, 0, 0.3), type.measure = "mse"),
    list(family = "poisson", x = x, y = counts, alpha = 0.5, pf = rep(c(0.5, 1.5), length.out = p)),
    list(family = "poisson", x = sparse_x, y = counts, standardize = FALSE, offset = rnorm(n, 0, 0.2)),
    list(family = "poisson", x = x, y = counts, lower = 0, type.measure = "mae")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    # A copy outside the family's range (negative counts, proportions
    # beyond 0 and 1): the loss b(eta) - y'eta is still convex.
    shift <- rnorm(n, 0, 0.5)
    foldid <- sample(rep_len(1:5, n))
    args <- list(cs$family, cs$x, cs$y, shift, foldid, weights = cs$weights, offset = cs$offset,
                 alpha = if (is.null(cs$alpha)) 1 else cs$alpha, pf = cs$pf,
                 standardize = !isFALSE(cs$standardize), lower = if (is.null(cs$lower)) -Inf else cs$lower,
                 type.measure = if (is.null(cs$type.measure)) "default" else cs$type.measure)
    ours <- do.call(cv_on_copy, args)
    family <- dorvemat:::response_family(cs$family, NULL)
    glm_family <- family$cv_args(list(y = cs$y, offset = numeric(n)), shift)$family
    theirs <- glmnet::cv.glmnet(cs$x, cs$y + shift, family = glm_family, foldid = foldid, weights = cs$weights,
                                offset = cs$offset, alpha = args$alpha,
                                penalty.factor = if (is.null(cs$pf)) rep(1, p) else cs$pf,
                                standardize = args$standardize, lower.limits = args$lower,
                                type.measure = args$type.measure)
    expect_equal(ours, c(lambda.min = theirs$lambda.min, lambda.1se = theirs$lambda.1se), tolerance = 1e-10,
                 info = paste("case", i))
  }
})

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
