# Survival responses: the partial likelihood (Breslow's and Efron's ties,
# strata, counting-process data) and its Hessian operator against dense
# formulas and coxph(), the refit against survival::coxph() on survival's own
# data sets, the checks of the response, the selection against glmnet's Cox
# lasso, the targets and the predictions.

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

test_that("the estimates and naive intervals are coxph()'s with either handling of ties", {
  cases <- list(
    list(digits = NULL, weights = FALSE, offset = FALSE, ties = "efron", label = "distinct times"),
    list(digits = 1, weights = FALSE, offset = FALSE, ties = "breslow", label = "tied times, Breslow"),
    list(digits = 1, weights = FALSE, offset = FALSE, ties = "efron", label = "tied times, Efron"),
    list(digits = 1, weights = TRUE, offset = TRUE, ties = "breslow", label = "weights and offset, Breslow"),
    list(digits = 1, weights = TRUE, offset = TRUE, ties = "efron", label = "weights and offset, Efron")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    d <- cox_data(seed = 20 + (i + 1) %/% 2, digits = case$digits)
    n <- nrow(d$X)
    v <- if (case$weights) stats::runif(n, 0.5, 2)
    o <- if (case$offset) stats::rnorm(n, sd = 0.3)
    fit <- selective_lasso(d$X, survival::Surv(d$time, d$status), family = "cox", weights = v,
                           offset = o, seed = 3, progress = FALSE, ties = case$ties)
    E <- fit$variables
    expect_gt(length(E), 1)
    XE <- d$X[, E]
    reference <- survival::coxph(survival::Surv(d$time, d$status) ~ XE + offset(if (is.null(o)) 0 * d$time else o),
                                 weights = v, ties = case$ties,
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
  # strata() terms stratify, as glmnet's stratifySurv() response does; the
  # strata are not covariates.
  stratified <- selective_lasso(Surv(time, status) ~ . - x12 + strata(x12 > 0), data = data, family = "cox",
                                seed = 2, progress = FALSE)
  by_stratify <- selective_lasso(d$X[, -12], glmnet::stratifySurv(Surv(d$time, d$status), d$X[, 12] > 0),
                                 family = "cox", seed = 2, progress = FALSE)
  expect_equal(stratified$table, by_stratify$table, tolerance = 1e-10)
  expect_false(any(grepl("strata", names(coef(stratified, type = "lasso")))))
  XE <- d$X[, stratified$variables]
  reference <- survival::coxph(Surv(d$time, d$status) ~ XE + strata(d$X[, 12] > 0))
  expect_equal(stratified$table$estimate, unname(coef(reference)), tolerance = 1e-6)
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
    list(y = cbind(start = time, stop = replace(time + 1, 5, 5), status = status),
         msg = "start < stop; observation 5 has start 5 and stop 5"),
    list(y = survival::Surv(time, status, type = "left"), msg = "type \"left\" \\(left-censored"),
    list(y = survival::Surv(time, time + 1, type = "interval2"), msg = "type \"interval\" \\(interval-censored"),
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
                             seed = 1, progress = FALSE, ties = "breslow")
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
                         screen = list(top_k = 1), progress = FALSE, ties = "breslow")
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
                               penalty.factor = c(0, 0, 0, rep(1, 5)), progress = FALSE, ties = "breslow")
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
    list(quote(cox_partial_likelihood(time, replace(status, 3, 2), 1, numeric(10))),
         "status must be 0 \\(censored\\) or 1 \\(event\\); entry 3 is 2"),
    list(quote(cox_partial_likelihood(time, replace(status, 4, -1), 1, numeric(10))), "status .* entry 4 is -1"),
    list(quote(cox_likelihood(time, replace(status, 1, 0.5), 1, numeric(10))), "status .* entry 1 is 0.5"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), start = time)), "start must be below time; entry 1"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), start = 1:3)), "start must have length"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), strata = 1:3)), "strata must have length"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), strata = replace(1:10, 2, NA))), "strata must not"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), strata = letters[1:10])), "strata must be integer"),
    list(quote(cox_likelihood(time, status, 1, numeric(10), ties = "exact")), "ties must be \"efron\" or"),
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
  cv <- glmnet::cv.glmnet(X, y, family = "cox", nfolds = 3)
  expect_equal(selective_lasso(X, y, family = "cox", lambda = cv, seed = 2, progress = FALSE)$lambda,
               cv$lambda.1se)
})

# The partial likelihood from its definition, every term formed: Efron's
# k-th tied event removes k/d of the tied events' risk from the risk set
# (Breslow's none), risk sets within strata and (start, stop] intervals.
dense_partial_likelihood <- function(start, time, status, strata, v, eta, ties) {
  n <- length(time)
  e <- v * exp(eta)
  value <- -sum(v * status * eta)
  gradient <- -v * status
  H <- matrix(0, n, n)
  for (s in unique(strata)) {
    for (tk in unique(time[status == 1 & strata == s])) {
      R <- strata == s & start < tk & time >= tk
      D <- R & time == tk & status == 1
      d <- sum(D & v > 0)
      w <- sum(v[D]) / d
      for (k in seq_len(d) - 1) {
        c <- if (ties == "efron") k / d else 0
        q <- e * (R - c * D)
        S <- sum(q)
        value <- value + w * log(S)
        gradient <- gradient + w * q / S
        H <- H + w * (diag(q / S) - tcrossprod(q) / S^2)
      }
    }
  }
  list(value = value, gradient = gradient, H = H)
}

test_that("the partial likelihood with Efron's ties, strata and entry times matches its definition and coxph()", {
  set.seed(12)
  n <- 40
  time <- sample(1:7, n, TRUE)
  status <- stats::rbinom(n, 1, 0.7)
  v <- stats::runif(n, 0.5, 2)
  v[3] <- 0
  eta <- stats::rnorm(n)
  entry <- pmax(0, time - sample(1:6, n, TRUE))
  entry[entry >= time] <- time[entry >= time] - 0.5
  group <- sample(1:3, n, TRUE)
  group[which(group == 3)[1]] <- 4
  X <- matrix(stats::rnorm(n * 2), n)
  b <- c(0.4, -0.3)
  strata <- survival::strata
  for (ties in c("breslow", "efron")) {
    for (counting in c(FALSE, TRUE)) {
      for (stratified in c(FALSE, TRUE)) {
        label <- paste(ties, if (counting) "start-stop" else "right-censored", if (stratified) "strata")
        start <- if (counting) entry else rep(-Inf, n)
        layer <- if (stratified) group else rep(1L, n)
        f <- cox_likelihood(time, status, v, eta, start = if (counting) entry,
                            strata = if (stratified) group, ties = ties)
        dense <- dense_partial_likelihood(start, time, status, layer, v, eta, ties)
        expect_equal(f$value, dense$value, tolerance = 1e-12, label = label)
        expect_equal(f$gradient, dense$gradient, tolerance = 1e-12, label = label)
        expect_equal(f$diagonal, diag(dense$H), tolerance = 1e-12, label = label)
        u <- stats::rnorm(n)
        expect_equal(f$hessian$multiply(u), drop(dense$H %*% u), tolerance = 1e-12, label = label)
        # coxph() at fixed coefficients: its log partial likelihood, score
        # and information, with the covariates X in place of η.
        y <- if (counting) survival::Surv(entry, time, status) else survival::Surv(time, status)
        keep <- v > 0
        reference <- survival::coxph(y ~ X + strata(layer), weights = v, ties = ties, init = b,
                                     subset = keep, control = survival::coxph.control(iter.max = 0))
        detail <- survival::coxph.detail(reference)
        at <- cox_likelihood(time, status, v, drop(X %*% b), start = if (counting) entry,
                             strata = if (stratified) group, ties = ties)
        expect_equal(at$value, -reference$loglik[1], tolerance = 1e-10, label = label)
        expect_equal(-drop(crossprod(X, at$gradient)), colSums(matrix(detail$score, ncol = 2)), tolerance = 1e-10,
                     label = label)
        information <- crossprod(X, vapply(1:2, function(j) at$hessian$multiply(X[, j]), numeric(n)))
        expect_equal(information, apply(array(detail$imat, c(2, 2, length(detail$time))), 1:2, sum),
                     tolerance = 1e-10, ignore_attr = TRUE, label = label)
      }
    }
  }
  # Breslow's and Efron's agree when no event times tie.
  distinct <- seq_len(n) + stats::runif(n, 0, 0.5)
  expect_equal(cox_likelihood(distinct, status, v, eta, ties = "efron")$gradient,
               cox_likelihood(distinct, status, v, eta, ties = "breslow")$gradient, tolerance = 1e-14)
})

test_that("fits on survival's lung, veteran and heart data give coxph()'s naive columns", {
  Surv <- survival::Surv
  strata <- survival::strata
  lung <- stats::na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno", "wt.loss", "inst")])
  veteran <- survival::veteran
  heart <- survival::heart
  cases <- list(
    list(data = lung, lambda = 0.005, label = "lung",
         fit = Surv(time, status) ~ age + sex + ph.ecog + ph.karno + wt.loss,
         ref = function(XE) Surv(lung$time, lung$status) ~ XE),
    list(data = lung, lambda = 0.005, label = "lung, strata(inst)",
         fit = Surv(time, status) ~ age + sex + ph.ecog + ph.karno + wt.loss + strata(inst),
         ref = function(XE) Surv(lung$time, lung$status) ~ XE + strata(lung$inst)),
    list(data = veteran, lambda = 0.005, label = "veteran, strata(celltype)",
         fit = Surv(time, status) ~ karno + diagtime + age + prior + trt + strata(celltype),
         ref = function(XE) Surv(veteran$time, veteran$status) ~ XE + strata(veteran$celltype)),
    list(data = heart, lambda = 0.001, label = "heart, start-stop",
         fit = Surv(start, stop, event) ~ age + year + surgery + transplant,
         ref = function(XE) Surv(heart$start, heart$stop, heart$event) ~ XE)
  )
  z <- stats::qnorm(0.975)
  for (case in cases) {
    for (ties in c("efron", "breslow")) {
      label <- paste(case$label, ties)
      fit <- selective_lasso(case$fit, data = case$data, family = "cox", lambda = case$lambda, ties = ties,
                             seed = 1, progress = FALSE)
      expect_gt(nrow(fit$table), 1)
      X <- stats::model.matrix(stats::update(case$fit, NULL ~ . - strata(inst) - strata(celltype)), case$data)
      XE <- X[, fit$selected, drop = FALSE]
      reference <- survival::coxph(case$ref(XE), ties = ties,
                                   control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-15))
      se <- sqrt(diag(stats::vcov(reference)))
      expect_equal(fit$table$estimate, unname(coef(reference)), tolerance = 1e-6, label = label)
      expect_equal(fit$table$std_error, unname(se), tolerance = 1e-6, label = label)
      expect_equal(fit$table$naive_lower, unname(coef(reference) - z * se), tolerance = 1e-6, label = label)
      expect_equal(fit$table$naive_pvalue, unname(2 * stats::pnorm(-abs(coef(reference) / se))),
                   tolerance = 1e-6, label = label)
      expect_true(all(is.finite(c(fit$table$lower, fit$table$upper))), label = label)
      # predict() and fitted() are predict.coxph()'s, centred as it centres.
      expect_equal(unname(predict(fit, type = "lp")), unname(stats::predict(reference, type = "lp")),
                   tolerance = 1e-6, label = label)
      expect_equal(unname(fitted(fit)), unname(stats::predict(reference, type = "risk")), tolerance = 1e-6,
                   label = label)
    }
  }
})

test_that("predictions follow predict.coxph() with weights, an offset and new rows", {
  d <- cox_data(seed = 31, digits = 1)
  n <- nrow(d$X)
  v <- stats::runif(n, 0.5, 2)
  o <- stats::rnorm(n, sd = 0.3)
  fit <- selective_lasso(d$X, survival::Surv(d$time, d$status), family = "cox", weights = v, offset = o,
                         seed = 3, progress = FALSE)
  XE <- d$X[, fit$variables]
  reference <- survival::coxph(survival::Surv(d$time, d$status) ~ XE + offset(o), weights = v)
  expect_equal(unname(predict(fit, type = "lp")), unname(stats::predict(reference, type = "lp")), tolerance = 1e-6)
  expect_equal(unname(predict(fit, type = "risk")), unname(stats::predict(reference, type = "risk")),
               tolerance = 1e-6)
  expect_identical(predict(fit, type = "lp"), predict(fit, type = "link"))
  new <- d$X[1:5, ]
  expected <- stats::predict(reference, newdata = list(XE = new[, fit$variables], o = rep(0.2, 5)), type = "lp")
  expect_equal(unname(predict(fit, newx = new, newoffset = 0.2, type = "lp")), unname(expected), tolerance = 1e-6)
  gaussian <- selective_lasso(d$X, d$time, seed = 1, progress = FALSE)
  expect_error(predict(gaussian, type = "risk"), "not a prediction type of a gaussian fit", class = "dorvemat_argument_error")
})

test_that("bad survival inputs and formula specials are refused by name; rounding ties as coxph ties", {
  d <- cox_data(n = 80, p = 4, seed = 41)
  data <- data.frame(d$X, time = d$time, status = d$status, g = rep(1:4, 20), id = rep(1:40, 2))
  y <- survival::Surv(d$time, d$status)
  Surv <- survival::Surv
  strata <- survival::strata
  cluster <- survival::cluster
  frailty <- survival::frailty
  tt <- function(x) x
  cases <- list(
    list(quote(selective_lasso(Surv(time, status) ~ x1 + cluster(id), data = data, family = "cox")),
         "`cluster\\(id\\)` .* `cluster = ~ variable`"),
    list(quote(selective_lasso(Surv(time, status) ~ x1 + frailty(id), data = data, family = "cox")),
         "`frailty\\(id\\)` .* frailty"),
    list(quote(selective_lasso(Surv(time, status) ~ x1 + tt(x2), data = data, family = "cox")),
         "`tt\\(x2\\)` .* counting-process"),
    list(quote(selective_lasso(Surv(time, status) ~ x1 + x2:strata(g), data = data, family = "cox")),
         "`x2:strata\\(g\\)` .* interaction.*x1 \\+ strata\\(g\\)"),
    list(quote(selective_lasso(time ~ x1 + x2 + strata(g), data = data)),
         "strata\\(\\) terms .* for another family give the grouping as a factor"),
    list(quote(selective_lasso(d$X, y, family = "cox", ties = "exact")), "`ties` must be \"efron\""),
    list(quote(selective_lasso(d$X, d$time, ties = "efron")), "`ties` is used only with family = \"cox\""),
    list(quote(selective_lasso(d$X, glmnet::stratifySurv(y, replace(data$g, 7, NA)), family = "cox")),
         "`strata` has a missing value \\(first at observation 7\\)"),
    list(quote(selective_lasso(d$X, y, family = "cox", offset = replace(numeric(80), 3, 800))),
         "`offset` spans 800 units"),
    list(quote(selective_lasso(d$X, Surv(d$time, d$time + 1, type = "interval2"), family = "cox")),
         "interval-censored"),
    list(quote(selective_lasso(d$X, glmnet::stratifySurv(y, seq_len(80)), family = "cox")),
         "`y` carries no information .* in its stratum")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "dorvemat_argument_error")
  # Times equal up to rounding are one time, as coxph()'s timefix makes them.
  rounded <- d$time * (1 + c(0, 1e-15))
  expect_equal(selective_lasso(d$X, Surv(rounded, d$status), family = "cox", seed = 1, progress = FALSE)$table,
               selective_lasso(d$X, y, family = "cox", seed = 1, progress = FALSE)$table, tolerance = 1e-12)
  # An offset hundreds of units above the rest on one row is fitted as
  # coxph() fits it (on the first event, so that the model stays finite: the
  # relative risks of every later risk set are e^-500 of the offset's); a
  # stratum of one row adds nothing, as in coxph().
  first <- which(d$status == 1)[which.min(d$time[d$status == 1])]
  o <- replace(numeric(80), first, 500)
  big <- selective_lasso(d$X, y, family = "cox", offset = o, seed = 1, progress = FALSE)
  XE <- d$X[, big$variables]
  expect_equal(big$table$estimate, unname(coef(survival::coxph(y ~ XE + offset(o)))), tolerance = 1e-6)
  lonely <- replace(data$g, 9, 5)
  single <- selective_lasso(d$X, glmnet::stratifySurv(y, lonely), family = "cox", seed = 1, progress = FALSE)
  XE <- d$X[, single$variables]
  expect_equal(single$table$estimate, unname(coef(survival::coxph(y ~ XE + strata(lonely)))), tolerance = 1e-6)
})

test_that("design_check simulates stratified and counting-process data in their own form", {
  d <- cox_data(n = 150, p = 6, seed = 51, censoring = 0.4)
  g <- rep(1:3, 50)
  stratified <- selective_lasso(d$X, glmnet::stratifySurv(survival::Surv(d$time, d$status), g), family = "cox",
                                seed = 1, progress = FALSE)
  simulated <- simulate_survival(d$eta, stratified$response)
  expect_identical(attr(simulated, "strata"), stratified$response[, "strata"])
  for (s in 1:3) expect_true(all(simulated[g == s, "time"] %in% d$time[g == s]))
  check <- design_check(stratified, nsim = 2, seed = 2, x = d$X)
  expect_true(all(is.na(check$errors)))
  entry <- d$time * stats::runif(150, 0, 0.5)
  counting <- selective_lasso(d$X, cbind(start = entry, stop = d$time, status = d$status), family = "cox",
                              seed = 1, progress = FALSE)
  simulated <- simulate_survival(d$eta, counting$response)
  expect_identical(colnames(simulated), c("start", "stop", "status"))
  expect_true(all(simulated[, "start"] < simulated[, "stop"] & simulated[, "stop"] <= d$time))
  check <- design_check(counting, nsim = 2, seed = 2, x = d$X)
  expect_true(all(is.na(check$errors)))
})
