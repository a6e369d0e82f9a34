# Weights, offsets and λ at the edges of what a refit can compute: each
# case is either the fit glm() makes on the selected set or an error that
# names the argument at fault.

extreme_data <- function() {
  set.seed(1)
  n <- 200
  x <- matrix(rnorm(n * 10), n)
  list(x = x, binary = rbinom(n, 1, plogis(x[, 1] - x[, 2])),
       counts = rpois(n, exp(0.5 + 0.5 * x[, 1])), linear = x[, 1] - x[, 2] + rnorm(n), n = n)
}

one_row <- function(n, value) replace(numeric(n), 1, value)

test_that("large common weights and one large offset give glm()'s refit on the selected set", {
  d <- extreme_data()
  cases <- list(
    # Precision weights of any common scale: the same estimates, and no
    # warning of a perfect fit from σ̂ of a unit weight.
    list(family = "gaussian", y = d$linear, weights = rep(1e-100, d$n), offset = NULL),
    list(family = "gaussian", y = d$linear, weights = rep(1e300, d$n), offset = NULL),
    list(family = "binomial", y = d$binary, weights = rep(1000, d$n), offset = NULL),
    list(family = "binomial", y = d$binary, weights = rep(1e300, d$n), offset = NULL),
    list(family = "poisson", y = d$counts, weights = rep(1000, d$n), offset = NULL),
    list(family = "binomial", y = d$binary, weights = NULL, offset = one_row(d$n, 30)),
    list(family = "binomial", y = d$binary, weights = NULL, offset = one_row(d$n, -300)),
    list(family = "binomial", y = d$binary, weights = NULL, offset = one_row(d$n, 300)),
    list(family = "poisson", y = d$counts, weights = NULL, offset = one_row(d$n, -300))
  )
  for (case in cases) {
    label <- paste(case$family, if (!is.null(case$weights)) paste("weights", case$weights[1]),
                   if (!is.null(case$offset)) paste("offset", case$offset[1]))
    expect_no_warning(fit <- selective_lasso(d$x, case$y, family = case$family, weights = case$weights,
                                             offset = case$offset, seed = 1))
    selected <- fit$variables[fit$table$type == "selected"]
    expect_true(length(selected) > 0, info = label)
    # The estimate does not depend on a common scale of the weights.
    reference <- suppressWarnings(stats::glm(case$y ~ d$x[, selected], family = case$family,
                                             offset = case$offset))
    expect_equal(fit$table$estimate[fit$table$type == "selected"], unname(coef(reference)[-1]),
                 tolerance = 1e-6, info = label)
    expect_true(all(is.finite(fit$table$pvalue)), info = label)
  }
})

test_that("offsets beyond double precision and more variables than rows are refused by name", {
  d <- extreme_data()
  set.seed(2)
  wide <- matrix(rnorm(20 * 40), 20)
  cases <- list(
    list(call = quote(selective_lasso(d$x, d$binary, family = "binomial", offset = one_row(d$n, 800), seed = 1)),
         message = "`offset` spreads over 800 .*row 1"),
    list(call = quote(selective_lasso(d$x, d$counts, family = "poisson", offset = one_row(d$n, 800), seed = 1)),
         message = "`offset` spreads over 800 .*row 1"),
    list(call = quote(selective_lasso(d$x, d$counts, family = "poisson", offset = one_row(d$n, -1e300),
                                      seed = 1)),
         message = "`offset` spreads over 1e\\+300"),
    list(call = quote(selective_lasso(d$x, d$x[, 1] + rnorm(d$n), weights = rep(1e-300, d$n), seed = 1)),
         message = "`weights` average 1e-300: precision weights that small"),
    list(call = quote(selective_lasso(d$x, d$linear, weights = rep(1e-200, d$n), seed = 1)),
         message = "`weights` average 1e-200: precision"),
    list(call = quote(selective_lasso(d$x, cbind(time = stats::rexp(d$n, exp(d$x[, 1])),
                                                 status = stats::rbinom(d$n, 1, 0.7)),
                                      family = "cox", offset = one_row(d$n, 500), seed = 1)),
         message = "`offset` \\(from 0 to 500\\) makes relative risks"),
    list(call = quote(selective_lasso(wide, rnorm(20), lambda = 1e-8, seed = 1)),
         message = "more variables selected \\([0-9]+\\) than the refit on n = 20 rows can identify.*larger `lambda`")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, info = deparse(case$call)[1])
  }
})

test_that("a cv.glmnet object made for another problem is refused, naming what differs", {
  set.seed(3)
  n <- 120
  x <- matrix(rnorm(n * 6), n, dimnames = list(NULL, paste0("v", 1:6)))
  y <- rbinom(n, 1, plogis(x[, 1]))
  fit_with <- function(cv, ...) selective_lasso(x, y, family = "binomial", lambda = cv, seed = 1, ...)
  a <- 0.2
  renamed <- x
  colnames(renamed)[3] <- "w3"
  cases <- list(
    list(cv = glmnet::cv.glmnet(x, y, family = "binomial", alpha = 0.2), message = "with alpha = 0.2 .*`alpha` = 1"),
    # An argument given as a variable is read where the call was made.
    list(cv = glmnet::cv.glmnet(x, y, family = "binomial", alpha = a), message = "with alpha = 0.2"),
    list(cv = glmnet::cv.glmnet(x[, -6], y, family = "binomial"), message = "on 5 columns \\(`x` has 6\\)"),
    list(cv = glmnet::cv.glmnet(renamed, y, family = "binomial"), message = "column 3 is \"w3\" there and \"v3\""),
    list(cv = glmnet::cv.glmnet(x[-(1:20), ], y[-(1:20)], family = "binomial"),
         message = "on 100 observations \\(`x` has 120 rows\\)"),
    list(cv = glmnet::cv.glmnet(x, y, family = "binomial", standardize = FALSE),
         message = "with standardize = FALSE"),
    list(cv = glmnet::cv.glmnet(x, y, family = stats::binomial(link = "probit")), message = "with the probit link")
  )
  for (case in cases) {
    expect_error(fit_with(case$cv), paste0("`lambda` is a cv.glmnet object fitted .*", case$message),
                 info = case$message)
  }
  # The same settings are accepted, with alpha and standardize as given.
  same <- glmnet::cv.glmnet(x, y, family = "binomial", alpha = 0.5, standardize = FALSE)
  fit <- fit_with(same, alpha = 0.5, standardize = FALSE)
  expect_equal(fit$lambda, same$lambda.1se)
  expect_error(fit_with(same$lambda), "`lambda` has [0-9]+ values: give one")
  # cv.glmnet's foldid and type.measure are the fit's too: the folds given
  # are used (and set nfolds), and the loss is one defined on the randomized
  # copy of y.
  folds <- rep(1:5, length.out = n)
  given <- fit_with("lambda.min", foldid = folds, progress = FALSE)
  expect_identical(given$lambda_rule$foldid, folds)
  expect_identical(given$lambda_rule$nfolds, 5L)
  expect_match(paste(utils::capture.output(print(given)), collapse = "\n"), "5-fold cross-validation")
  expect_identical(fit_with("lambda.min", foldid = folds, progress = FALSE)$table, given$table)
  expect_s3_class(fit_with("lambda.min", type.measure = "mse", progress = FALSE), "selective_lasso")
  for (case in list(list(args = list(foldid = rep(1:2, length.out = n)), message = "at least 3 folds"),
                    list(args = list(foldid = folds[-1]), message = "`foldid` must give the fold"),
                    list(args = list(foldid = replace(folds, 1, 7)), message = "at least 3 folds as 1, 2"),
                    list(args = list(type.measure = "auc"), message = "`type.measure` must be one of"))) {
    expect_error(do.call(fit_with, c(list("lambda.min"), case$args)), case$message, info = case$message)
  }
  expect_error(fit_with(0.05, foldid = folds), "`foldid` is used only with lambda")
})

test_that("design_check() simulates frequency weights as that many observations", {
  # Weights 1-3 read as one response per row gave selective coverage near
  # 0.77 for nominal 0.95; drawn as that many observations the simulated
  # data have the variance the weighted fit assumes. 60 replications of
  # about 3 targets: a standard error near 0.017.
  set.seed(5)
  n <- 200
  x <- matrix(rnorm(n * 6), n)
  w <- sample(1:3, n, TRUE)
  eta <- 0.8 * x[, 1] - 0.8 * x[, 2]
  times <- rexp(n, exp(eta))
  censor <- rexp(n, 0.3)
  responses <- list(
    binomial = rbinom(n, 1, plogis(eta)),
    poisson = rpois(n, exp(0.3 + 0.5 * eta)),
    cox = cbind(time = pmin(times, censor), status = as.numeric(times <= censor))
  )
  for (family in names(responses)) {
    fit <- selective_lasso(x, responses[[family]], family = family, weights = w, seed = 1)
    check <- design_check(fit, nsim = 60, seed = 2, null_run = FALSE, x = x)
    expect_gt(check$summary$targets, 100)
    expect_gt(check$summary$coverage, 0.95 - 4 * 0.017, label = family)
  }
})
