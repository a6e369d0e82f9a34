# Survival responses: Breslow's partial likelihood and its Hessian operator,
# the refit against survival::coxph(), the checks of the response, the
# selection against glmnet's Cox lasso, and the targets.

skip_if_not_installed("survival")

# Right-censored times from a Cox model with exponential baseline on n x p
# Gaussian columns, rounded so that times tie.
cox_data <- function(n = 150, p = 12, seed = 1, signal = c(0.8, -0.6, 0.4), censoring = 0.3, digits = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  colnames(X) <- paste0("x", seq_len(p))
  eta <- drop(X[, seq_along(signal), drop = FALSE] %*% signal)
  event <- stats::rexp(n, exp(eta))
  censor <- if (censoring > 0) stats::rexp(n, censoring) else Inf
  time <- pmin(event, censor)
  if (!is.null(digits)) time <- round(time, digits) + 10^-digits
  list(X = X, time = time, status = as.numeric(event <= censor), eta = eta)
}

test_that("the partial likelihood, its gradient and Hessian operator match the dense formulas", {
  set.seed(2)
  n <- 25
  time <- sample(1:8, n, TRUE)
  status <- stats::rbinom(n, 1, 0.6)
  v <- stats::runif(n, 0.5, 2)
  eta <- stats::rnorm(n)
  e <- v * exp(eta)
  H <- matrix(0, n, n)
  gradient <- -v * status
  for (tk in unique(time[status == 1])) {
    risk <- e * (time >= tk) / sum(e[time >= tk])
    D <- sum((v * status)[time == tk])
    H <- H + D * (diag(risk) - tcrossprod(risk))
    gradient <- gradient + D * risk
  }
  f <- cox_partial_likelihood(time, status, v, eta)
  reference <- survival::coxph(survival::Surv(time, status) ~ offset(eta), weights = v, ties = "breslow")
  expect_equal(f$value, -reference$loglik[1], tolerance = 1e-12)
  expect_equal(f$gradient, gradient, tolerance = 1e-12)
  expect_equal(f$diagonal, diag(H), tolerance = 1e-12)
  u <- stats::rnorm(n)
  expect_equal(f$hessian$multiply(u), drop(H %*% u), tolerance = 1e-12)
  # The information X̃ᵀHX̃ + εI over a design held in place, and its diagonal.
  X <- matrix(stats::rnorm(n * 4), n)
  design <- new(DesignCpp, X, colMeans(X), c(1, 2, 0.5, 1))
  Xd <- sweep(sweep(X, 2, colMeans(X)), 2, c(1, 2, 0.5, 1), "/")
  Q <- design_congruence(design, f$hessian, 0.1)
  dense <- crossprod(Xd, H %*% Xd) + diag(0.1, 4)
  b <- stats::rnorm(4)
  expect_equal(Q$multiply(b), drop(dense %*% b), tolerance = 1e-12)
  expect_equal(Q$diagonal(), diag(dense), tolerance = 1e-12)
  # A constant added to η changes nothing but the value's constant part.
  shifted <- cox_partial_likelihood(time, status, v, eta + 700)
  expect_equal(shifted$gradient, f$gradient, tolerance = 1e-10)
  expect_equal(shifted$hessian$multiply(u), f$hessian$multiply(u), tolerance = 1e-10)
})

test_that("the estimates and naive intervals are coxph()'s with Breslow's ties", {
  cases <- list(
    list(digits = NULL, weights = FALSE, offset = FALSE, label = "distinct times"),
    list(digits = 1, weights = FALSE, offset = FALSE, label = "tied times"),
    list(digits = 1, weights = TRUE, offset = TRUE, label = "weights and offset")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    d <- cox_data(seed = 20 + i, digits = case$digits)
    n <- nrow(d$X)
    v <- if (case$weights) stats::runif(n, 0.5, 2)
    o <- if (case$offset) stats::rnorm(n, sd = 0.3)
    fit <- selective_lasso(d$X, survival::Surv(d$time, d$status), family = "cox", weights = v,
                           offset = o, seed = 3, progress = FALSE)
    E <- fit$variables
    expect_gt(length(E), 1)
    XE <- d$X[, E]
    reference <- survival::coxph(survival::Surv(d$time, d$status) ~ XE + offset(if (is.null(o)) 0 * d$time else o),
                                 weights = v, ties = "breslow",
                                 control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-15))
    # Model-based variances: coxph reports a robust one by default for
    # non-integer weights and keeps the model-based one as naive.var.
    variance <- if (case$weights) reference$naive.var else stats::vcov(reference)
    se <- sqrt(diag(variance))
    expect_equal(fit$table$estimate, unname(coef(reference)), tolerance = 1e-6, label = case$label)
    expect_equal(fit$table$std_error, unname(se), tolerance = 1e-6, label = case$label)
    z <- stats::qnorm(0.975)
    expect_equal(fit$table$naive_lower, unname(coef(reference) - z * se), tolerance = 1e-6, label = case$label)
    expect_equal(fit$table$naive_pvalue, unname(2 * stats::pnorm(-abs(coef(reference) / se))),
                 tolerance = 1e-6, label = case$label)
    expect_true(all(is.finite(c(fit$table$lower, fit$table$upper))))
  }
})

test_that("a rescaled or monotonely transformed time, or a sparse x, gives the same fit", {
  d <- cox_data(seed = 5)
  fit <- function(time, X = d$X) {
    selective_lasso(X, cbind(time = time, status = d$status), family = "cox", seed = 4, progress = FALSE)
  }
  a <- fit(d$time)
  expect_gt(nrow(a$table), 0)
  expect_equal(fit(1000 * d$time^2)$table, a$table, tolerance = 1e-10)
  expect_equal(fit(d$time, Matrix::Matrix(d$X, sparse = TRUE))$table, a$table, tolerance = 1e-8)
})

test_that("a formula with Surv() and the matrix and logical forms of the response agree", {
  d <- cox_data(seed = 6)
  data <- data.frame(d$X, time = d$time, status = d$status)
  Surv <- survival::Surv
  strata <- survival::strata
  by_formula <- selective_lasso(Surv(time, status) ~ ., data = data, family = "cox", seed = 2, progress = FALSE)
  by_matrix <- selective_lasso(d$X, cbind(status = d$status == 1, time = d$time), family = "cox", seed = 2,
                               progress = FALSE)
  expect_equal(by_formula$table, by_matrix$table, tolerance = 1e-10)
  expect_error(selective_lasso(Surv(time, status) ~ x1 + x2 + strata(x3 > 0), data = data, family = "cox"),
               "strata\\(\\) terms", class = "dorvemat_argument_error")
})

test_that("a survival response that cannot be fitted is refused with what was wrong", {
  X <- matrix(stats::rnorm(60), 20, 3)
  time <- seq(1, 20)
  status <- rep(0:1, 10)
  m <- function(time, status) cbind(time = time, status = status)
  cases <- list(
    list(y = m(replace(time, 3, -1), status), msg = "not negative; observation 3 has time -1"),
    list(y = m(replace(time, 4, NA), status), msg = "missing time or status \\(first at observation 4\\)"),
    list(y = m(time, replace(status, 2, 2)), msg = "0 \\(censored\\) or 1 \\(event\\); observation 2 has 2"),
    list(y = m(time, replace(status, 2, NA)), msg = "missing time or status"),
    list(y = m(time, rep(0, 20)), msg = "every time in `y` is censored"),
    list(y = m(time, replace(rep(0, 20), 7, 1)), msg = "single event"),
    list(y = cbind(time, status, 1), msg = "has 3 column"),
    list(y = time, msg = "it is integer"),
    list(y = survival::Surv(time, time + 1, status), msg = "type \"counting\".*\\(start, stop\\]"),
    list(y = survival::Surv(time, status, type = "left"), msg = "type \"left\""),
    list(y = m(time[-1], status[-1]), msg = "19 observations but `x` has 20 rows")
  )
  for (case in cases) {
    expect_error(selective_lasso(X, case$y, family = "cox", progress = FALSE), case$msg,
                 class = "dorvemat_argument_error")
  }
  expect_error(selective_lasso(X, m(time, status), family = "cox", dispersion = "estimated"),
               "used only with family = \"poisson\"")
  expect_error(selective_lasso(X, m(time, status), family = "cox", sigma = 1), "`sigma` is used only")
  # A logical status is taken as events (TRUE) and censorings.
  logical <- data.frame(time = time, status = status == 1)
  expect_silent(suppressMessages(selective_lasso(X, logical, family = "cox", seed = 1, progress = FALSE)))
})

test_that("with a tiny randomization the selection is glmnet's Cox lasso at the same lambda", {
  d <- cox_data(n = 250, p = 30, seed = 7, signal = c(0.8, -0.6, 0.4, 0.2))
  y <- survival::Surv(d$time, d$status)
  for (standardize in c(TRUE, FALSE)) {
    X <- sweep(d$X, 2, seq(0.5, 3, length.out = ncol(d$X)), "*")
    for (lambda in c(0.03, 0.08)) {
      reference <- glmnet::glmnet(X, y, family = "cox", lambda = lambda, standardize = standardize,
                                  thresh = 1e-14)
      b <- as.numeric(reference$beta)
      fit <- selective_lasso(X, y, family = "cox", lambda = lambda, kappa = 0.001, standardize = standardize,
                             seed = 1, progress = FALSE)
      # Variables at the edge of selection may go either way under the
      # randomization; the clear ones must agree, and the coefficients be close.
      clear <- abs(b) > 0.02 | abs(fit$coefficients) > 0.02
      expect_identical(unname(fit$coefficients != 0)[clear], (b != 0)[clear])
      expect_lt(max(abs(fit$coefficients - b)), 0.02)
    }
  }
})

test_that("the targets solve the expected score equations given the risk sets", {
  # A truth with a quadratic term that no selected model contains, so the
  # targets are projections.
  d <- cox_data(n = 200, p = 8, seed = 8, signal = c(0.9, -0.7, 0.5))
  eta <- d$eta + 0.3 * d$X[, 4]^2
  fit <- selective_lasso(d$X, survival::Surv(d$time, d$status), family = "cox", seed = 2,
                         screen = list(top_k = 1), progress = FALSE)
  truth <- selection_targets(fit, eta, d$X)
  E <- fit$variables[fit$table$type == "selected"]
  # The expected log partial likelihood of the working model on E, with the
  # true conditional probabilities of who fails at each event time, by optim.
  expected <- function(cols) {
    X <- d$X[, cols, drop = FALSE]
    events <- unique(d$time[d$status == 1])
    objective <- function(theta) {
      lin <- drop(X %*% theta)
      sum(vapply(events, function(tk) {
        at_risk <- d$time >= tk
        D <- sum(d$status[d$time == tk])
        true <- exp(eta[at_risk]) / sum(exp(eta[at_risk]))
        D * (log(sum(exp(lin[at_risk]))) - sum(true * lin[at_risk]))
      }, numeric(1)))
    }
    stats::optim(numeric(length(cols)), objective, method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 500))$par
  }
  expect_equal(unname(truth[fit$table$type == "selected"]), expected(E), tolerance = 1e-4)
  k <- which(fit$table$type == "screened")
  expect_equal(unname(truth[k]), expected(c(E, fit$variables[k]))[length(E) + 1], tolerance = 1e-4)
  # On a set that contains the truth's variables the targets are its coefficients.
  contained <- selective_lasso(d$X, survival::Surv(d$time, d$status), family = "cox", seed = 2,
                               penalty.factor = c(0, 0, 0, rep(1, 5)), progress = FALSE)
  expect_equal(unname(selection_targets(contained, d$eta, d$X))[1:3], c(0.9, -0.7, 0.5), tolerance = 1e-8)
})

test_that("design_check simulates censored survival times from the fitted model", {
  d <- cox_data(n = 120, p = 6, seed = 9, censoring = 0.5)
  y <- survival::Surv(d$time, d$status)
  fit <- selective_lasso(d$X, y, family = "cox", seed = 1, progress = FALSE)
  check <- design_check(fit, nsim = 3, seed = 2, x = d$X)
  expect_identical(check$family, "cox")
  expect_true(all(is.na(check$errors)))
  expect_gt(nrow(check$replications), 0)
  # The simulated data keep the observed shares of events and censorings.
  set.seed(3)
  simulated <- simulate_survival(fit$response[, 1] * 0 + d$eta, fit$response)
  expect_true(all(simulated[, "time"] %in% d$time))
  expect_equal(mean(simulated[, "status"]), mean(d$status), tolerance = 0.15)
})

test_that("selective intervals cover the Cox refit targets at the nominal level with censoring", {
  study <- new.env()
  sys.source(system.file("simulation", "cox.R", package = "dorvemat"), envir = study)
  res <- study$simulate_cox_setting(n = 200, p = 20, k = 3, signal = 0.45, censoring = 0.3, reps = 25,
                                    level = 0.9, seed = 21, lambda_scale = 0.7)
  expect_false(any(res$type == "refused"))
  expect_gt(nrow(res), 60)
  coverage <- mean(res$covered)
  expect_gt(coverage, 0.8)
  expect_lt(coverage, 0.98)
  expect_true(all(res$finite))
  expect_lt(mean(res$naive_covered), coverage)
})

test_that("the native partial likelihood and information refuse bad input by name", {
  X <- matrix(stats::rnorm(40), 10, 4)
  design <- new(DesignCpp, X, colMeans(X), rep(1, 4))
  time <- 1:10
  status <- rep(0:1, 5)
  f <- cox_partial_likelihood(time, status, 1, numeric(10))
  cases <- list(
    list(quote(cox_partial_likelihood(numeric(0), numeric(0), 1, numeric(0))), "time must have at least one"),
    list(quote(cox_partial_likelihood(time, status[-1], 1, numeric(10))), "status must have length"),
    list(quote(cox_partial_likelihood(time, status, 1, numeric(9))), "eta must have length"),
    list(quote(cox_partial_likelihood(time, status, rep(1, 3), numeric(10))), "weights must have length"),
    list(quote(cox_partial_likelihood(time, status, -1, numeric(10))), "weights must be ≥ 0; entry 1"),
    list(quote(cox_partial_likelihood(replace(time, 2, NA), status, 1, numeric(10))), "time must not contain"),
    list(quote(cox_partial_likelihood(as.character(time), status, 1, numeric(10))), "time must be a numeric"),
    list(quote(design_congruence(design, diag(9), 0)), "V must have length"),
    list(quote(design_congruence(design, f$hessian, rep(0, 3))), "d must have length 1 or"),
    list(quote(design_congruence(f$hessian, f$hessian, 0)), "Rcpp_DesignCpp")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_error(f$hessian$multiply(1:3))
  expect_equal(design_congruence(design, diag(10), 0, FALSE)$multiply(rep(1, 4)),
               drop(crossprod(scale(X, TRUE, FALSE)) %*% rep(1, 4)), tolerance = 1e-12)
})

test_that("a Cox fit predicts from its refit and takes λ as glmnet's Cox rules give it", {
  set.seed(8)
  X <- matrix(rnorm(120 * 6), 120)
  colnames(X) <- paste0("v", 1:6)
  time <- rexp(120, exp(X[, 1] - 0.8 * X[, 2]))
  status <- rbinom(120, 1, 0.8)
  y <- survival::Surv(time, status)
  fit <- suppressMessages(selective_lasso(cbind(X, empty = 0), y, family = "cox", seed = 2, progress = FALSE))
  refit <- survival::coxph(y ~ X[, fit$selected], ties = "breslow")
  # glmnet's link is Xβ uncentred; coxph's linear predictors are centred.
  expect_equal(unname(predict(fit, cbind(X, 0)) - mean(predict(fit, cbind(X, 0)))), unname(refit$linear.predictors),
               tolerance = 1e-6)
  expect_equal(predict(fit, cbind(X, 0), type = "response"), exp(predict(fit, cbind(X, 0))))
  expect_error(residuals(fit), "not defined for a Cox fit")
  expect_error(selective_lasso(X, y, family = "cox", lambda = "lambda.1se"), "a survival time does not have")
  cv <- glmnet::cv.glmnet(X, y, family = "cox", nfolds = 3)
  expect_equal(selective_lasso(X, y, family = "cox", lambda = cv, seed = 2, progress = FALSE)$lambda,
               cv$lambda.1se)
})
