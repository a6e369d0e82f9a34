# A small randomized-selection model: Z with covariance Sigma, noise with
# covariance Q = Xᵀ·diag(w)·X, so that the same Q can be handed in as a dense
# matrix (QR path) or as a Gram operator (conjugate-gradient path).
model_fixture <- function(n = 5, seed = 1) {
  set.seed(seed)
  Sigma <- crossprod(matrix(rnorm(n * n), n)) / n + diag(n)
  X <- matrix(rnorm(2 * n * n), 2 * n)
  w <- runif(2 * n, 0.5, 2)
  Z <- rnorm(n)
  list(n = n, Sigma = Sigma, X = X, w = w, Q = crossprod(X, w * X),
       Z = Z, Z_noisy = Z + rnorm(n), v = rnorm(n))
}

# The same model on every path of the noise solve, each with the noise
# covariance it stands for.
noise_paths <- function(f) {
  list(
    dense_matrix = list(model = new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, f$Q, NaN), Q = f$Q),
    dense_handle = list(model = new(AffineConstraints, f$Z, f$Z_noisy, new(LinearOp, f$Sigma),
                                    new(LinearOp, f$Q), NaN), Q = f$Q),
    gram_cg = list(model = new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, new(LinearOp, f$X, f$w), NaN),
                   Q = f$Q),
    scalar = list(model = new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, 0.7), Q = 0.7 * f$Sigma)
  )
}

contrast_fields <- c("gamma", "c", "bar_gamma", "bar_s", "n_o", "bar_n_o", "theta_hat", "bar_theta",
                     "splitting_variance", "splitting_estimator", "naive_variance")

read_fields <- function(contrast) {
  stats::setNames(lapply(contrast_fields, function(name) contrast[[name]]), contrast_fields)
}

# The decomposition written out in base R from the covariances: estimator
# theta = vᵀZ (or given by its value, variance and covariance s with Z) and
# noise statistic bar_theta = cᵀω with c = Q⁻¹s.
expected_decomposition <- function(f, Q, s, theta_hat, variance) {
  cc <- solve(Q, s)
  a <- sum(s * cc)
  omega <- f$Z_noisy - f$Z
  bar_theta <- sum(cc * omega)
  list(gamma = s / variance, c = cc, bar_gamma = s / a, bar_s = sqrt(a),
       n_o = f$Z - s / variance * theta_hat, bar_n_o = omega - s / a * bar_theta,
       theta_hat = theta_hat, bar_theta = bar_theta, splitting_variance = a + variance,
       splitting_estimator = theta_hat - bar_theta, naive_variance = variance)
}

# A record on one coordinate whose interval algebra is easy to steer: with
# gamma = 0, bar_gamma = 1 and zero nuisance parts, the event A·Z_noisy <= b
# has coefficients e = A[, 1] and slacks r = b whatever t is.
steerable_record <- function() {
  contrast <- new(AffineConstraints, 0, 0, matrix(1), matrix(1), NaN)$compute_contrast(1)
  contrast$gamma <- 0
  contrast$bar_gamma <- 1
  contrast$n_o <- 0
  contrast$bar_n_o <- 0
  contrast
}

test_that("the model refuses mismatched sizes before any work, naming both sizes", {
  f <- model_fixture(n = 4)
  cases <- list(
    list(quote(new(AffineConstraints, f$Z, f$Z_noisy[-1], f$Sigma, f$Q, NaN)), "Z_noisy has length 3 but Z has length 4"),
    list(quote(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma[, -1], f$Q, NaN)), "Sigma is 4 x 3 but Z has length 4"),
    list(quote(new(AffineConstraints, f$Z[-1], f$Z_noisy[-1], f$Sigma, NULL)), "Sigma is 4 x 4 but Z has length 3"),
    list(quote(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, diag(5), NaN)), "Q_noise is 5 x 5 but Z has length 4"),
    list(quote(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, new(LinearOp, f$X[, 1:3], f$w[1:8]), NaN)),
         "Q_noise is 3 x 3 but Z has length 4"),
    # Z and Z_noisy are compared before the operators are looked at.
    list(quote(new(AffineConstraints, f$Z, 1, diag(2), diag(3))), "Z_noisy has length 1 but Z has length 4")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)

  for (path in noise_paths(f)) {
    expect_error(path$model$solve_contrast(1:3), "v has length 3 but Z has length 4", fixed = TRUE)
    expect_error(path$model$compute_contrast(1:5), "v has length 5 but Z has length 4", fixed = TRUE)
  }
  # The length is checked before the missing noise model is noticed.
  no_noise <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL)
  expect_error(no_noise$solve_contrast(1), "v has length 1 but Z has length 4", fixed = TRUE)
})

test_that("operator arguments must be a matrix or a live LinearOp", {
  f <- model_fixture(n = 3)
  not_operators <- list(vector = 1:9, list = list(f$Sigma), null = NULL,
                        family = new(DiscreteFamily, c(0, 1), c(1, 1), 0))
  for (name in names(not_operators)) {
    bad <- not_operators[[name]]
    expect_error(new(AffineConstraints, f$Z, f$Z_noisy, bad, NULL, 1),
                 "expected an object of class Rcpp_LinearOp", fixed = TRUE, label = name)
    expect_error(new(AffineConstraints, f$Z, f$Z_noisy, bad, NULL),
                 "expected an object of class Rcpp_LinearOp", fixed = TRUE, label = name)
    if (!is.null(bad)) {
      expect_error(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, bad, NaN),
                   "expected an object of class Rcpp_LinearOp", fixed = TRUE, label = name)
    }
  }
  contrast <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, f$Q, NaN)$compute_contrast(f$v)
  for (name in names(not_operators)) {
    expect_error(contrast$get_interval(0, not_operators[[name]], 1), "expected an object of class Rcpp_LinearOp",
                 fixed = TRUE, label = name)
  }

  dead <- restored_handle(new(LinearOp, f$Sigma))
  expect_error(new(AffineConstraints, f$Z, f$Z_noisy, dead, NULL, 1), "invalid (null) C++ object", fixed = TRUE)
  expect_error(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, dead), "invalid (null) C++ object", fixed = TRUE)
  expect_error(contrast$get_interval(0, dead, rep(1, 3)), "invalid (null) C++ object", fixed = TRUE)
})

test_that("a model keeps its operators after their R handles are collected", {
  f <- model_fixture(n = 4)
  Sigma <- new(LinearOp, f$Sigma)
  Q <- new(LinearOp, f$X, f$w)
  model <- new(AffineConstraints, f$Z, f$Z_noisy, Sigma, Q, NaN)
  contrast <- model$compute_contrast(f$v)
  rm(Sigma, Q)
  gc()
  expect_equal(model$solve_contrast(f$v), solve(f$Q, f$Sigma %*% f$v)[, 1], tolerance = 1e-8)
  expect_identical(model$compute_contrast(f$v)$c, contrast$c)
})

test_that("the factory is chosen by argument count and scalar_noise is floored, never trusted blindly", {
  f <- model_fixture(n = 3)
  expect_error(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma), "no valid constructor available for the argument list", fixed = TRUE)
  expect_error(new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, 1, 2), "no valid constructor available for the argument list", fixed = TRUE)
  expect_error(new(AffineConstraints), "no valid constructor available for the argument list", fixed = TRUE)

  # Four arguments leave scalar_noise NaN, which fails the positivity test.
  four <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL)
  expect_error(four$solve_contrast(f$v), "if Q_noise is None, scalar_noise must be > 0", fixed = TRUE)
  expect_error(four$compute_contrast(f$v), "if Q_noise is None, scalar_noise must be > 0", fixed = TRUE)
  for (scalar in c(NaN, 0, -1)) {
    model <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, scalar)
    expect_error(model$solve_contrast(f$v), "if Q_noise is None, scalar_noise must be > 0", fixed = TRUE,
                 label = scalar)
  }
  divisors <- c(`5e-04` = 0.001, `0.001` = 0.001, `2` = 2)
  for (scalar in names(divisors)) {
    model <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, as.numeric(scalar))
    expect_identical(model$solve_contrast(f$v), f$v / divisors[[scalar]], label = scalar)
  }
  # With Q_noise present scalar_noise is not looked at, NaN or not.
  for (scalar in c(NaN, -1)) {
    model <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, f$Q, scalar)
    expect_equal(model$solve_contrast(f$v), solve(f$Q, f$Sigma %*% f$v)[, 1], tolerance = 1e-10)
  }
})

test_that("the noise solve gives Q⁻¹·Sigma·v on the QR and on the conjugate-gradient path", {
  f <- model_fixture(n = 6)
  expected <- solve(f$Q, f$Sigma %*% f$v)[, 1]
  for (name in c("dense_matrix", "dense_handle", "gram_cg")) {
    model <- noise_paths(f)[[name]]$model
    expect_equal(model$solve_contrast(f$v), expected, tolerance = 1e-8, label = name)
    expect_identical(model$solve_contrast(numeric(6)), numeric(6), label = name)
  }
  expect_identical(noise_paths(f)$scalar$model$solve_contrast(numeric(6)), numeric(6))

  # A Gram operator equal to the identity: the first conjugate-gradient step
  # lands exactly on the right-hand side.
  identity_gram <- new(AffineConstraints, f$Z, f$Z_noisy, diag(6), new(LinearOp, diag(6), rep(1, 6)), NaN)
  expect_identical(identity_gram$solve_contrast(f$v), f$v)
})

test_that("the operator's type, not its values, decides between QR and conjugate gradients", {
  # diag(1, 1, 0) is singular. Held densely it is factorised by QR, which has
  # no rank test and answers; as a Gram operator the iteration can never
  # reach a right-hand side outside its range and must report it.
  singular <- diag(c(1, 1, 0))
  Z <- c(0.1, -0.2, 0.3)
  v <- c(1, 2, 3)
  for (Q in list(singular, new(LinearOp, singular))) {
    model <- new(AffineConstraints, Z, Z + 1, diag(3), Q, NaN)
    x <- model$solve_contrast(v)
    expect_true(all(is.finite(x)))
    expect_equal(x[1:2], v[1:2])
  }
  gram <- new(AffineConstraints, Z, Z + 1, diag(3), new(LinearOp, diag(3), c(1, 1, 0)), NaN)
  message <- "Conjugate Gradient did not converge in solve_contrast"
  expect_error(gram$solve_contrast(v), message, fixed = TRUE)
  expect_error(gram$compute_contrast(v), message, fixed = TRUE)
  expect_error(gram$compute_covariance_contrast(1, 1, v), message, fixed = TRUE)
  # A right-hand side inside the range is solved.
  expect_equal(gram$solve_contrast(c(1, 2, 0)), c(1, 2, 0))
})

test_that("compute_contrast follows the covariance algebra on every noise path", {
  f <- model_fixture(n = 5)
  s <- drop(f$Sigma %*% f$v)
  for (name in names(noise_paths(f))) {
    path <- noise_paths(f)[[name]]
    contrast <- path$model$compute_contrast(f$v)
    expected <- expected_decomposition(f, path$Q, s, sum(f$v * f$Z), sum(f$v * s))
    expect_equal(read_fields(contrast), expected, tolerance = 1e-8, label = name)
    # vᵀn_o = 0 and cᵀbar_n_o = 0: the remainders carry nothing of either statistic.
    expect_equal(sum(f$v * contrast$n_o), 0, tolerance = 1e-10, label = name)
    expect_equal(sum(contrast$c * contrast$bar_n_o), 0, tolerance = 1e-10, label = name)
  }
})

test_that("the four parts reproduce Z_noisy on every path", {
  f <- model_fixture(n = 5)
  s <- drop(f$Sigma %*% f$v)
  for (name in names(noise_paths(f))) {
    model <- noise_paths(f)[[name]]$model
    contrasts <- list(compute_contrast = model$compute_contrast(f$v))
    if (name != "scalar") contrasts$compute_covariance_contrast <- model$compute_covariance_contrast(1.3, 2.1, s)
    for (form in names(contrasts)) {
      k <- contrasts[[form]]
      rebuilt <- k$gamma * k$theta_hat + k$n_o + k$bar_gamma * k$bar_theta + k$bar_n_o
      expect_equal(rebuilt, f$Z_noisy, tolerance = 1e-12, label = paste(name, form))
    }
  }
})

test_that("the splitting estimator is uncorrelated with Z_noisy and has the stated variance", {
  # Both the splitting estimator vᵀZ − cᵀω and Z_noisy = Z + ω are linear in
  # (Z, ω), whose covariance is blockdiag(Sigma, Q); the covariance follows.
  f <- model_fixture(n = 5)
  n <- f$n
  for (name in names(noise_paths(f))) {
    path <- noise_paths(f)[[name]]
    contrast <- path$model$compute_contrast(f$v)
    joint <- rbind(cbind(f$Sigma, matrix(0, n, n)), cbind(matrix(0, n, n), path$Q))
    splitting <- c(f$v, -contrast$c)
    noisy <- cbind(diag(n), diag(n))
    expect_equal(drop(noisy %*% joint %*% splitting), numeric(n), tolerance = 1e-8, label = name)
    expect_equal(drop(splitting %*% joint %*% splitting), contrast$splitting_variance, tolerance = 1e-10,
                 label = name)
    expect_equal(contrast$bar_s^2, drop(contrast$c %*% path$Q %*% contrast$c), tolerance = 1e-10, label = name)
  }
})

test_that("unit scalar noise makes the noise statistic the contrast of the noise", {
  f <- model_fixture(n = 4)
  contrast <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, 1)$compute_contrast(f$v)
  omega <- f$Z_noisy - f$Z
  expect_identical(contrast$c, f$v)
  expect_equal(contrast$bar_gamma, contrast$gamma)
  expect_equal(contrast$bar_theta, sum(f$v * omega))
  expect_equal(contrast$splitting_variance, 2 * contrast$naive_variance)
  expect_equal(contrast$splitting_estimator, sum(f$v * f$Z) - sum(f$v * omega))
})

test_that("compute_covariance_contrast agrees with compute_contrast for the matching estimator", {
  f <- model_fixture(n = 5)
  s <- drop(f$Sigma %*% f$v)
  for (name in c("dense_matrix", "dense_handle", "gram_cg")) {
    model <- noise_paths(f)[[name]]$model
    by_covariance <- model$compute_covariance_contrast(sum(f$v * f$Z), sum(f$v * s), s)
    expect_equal(read_fields(by_covariance), read_fields(model$compute_contrast(f$v)), tolerance = 1e-10,
                 label = name)
  }
  # theta_hat and variance are taken as given, never recomputed from Z.
  k <- noise_paths(f)$dense_matrix$model$compute_covariance_contrast(7, 3, s)
  expect_equal(read_fields(k), expected_decomposition(f, f$Q, s, 7, 3), tolerance = 1e-10)
})

test_that("compute_covariance_contrast checks its input in a fixed order and re-raises as an R error", {
  f <- model_fixture(n = 3)
  with_q <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, f$Q, NaN)
  no_q <- new(AffineConstraints, f$Z, f$Z_noisy, f$Sigma, NULL, 1)
  q_message <- "estimands specified by covariance require Q_noise; with scalar_noise, express the estimand as a contrast"
  zero_message <- "score_cov is zero: estimator is independent of the score"
  cases <- list(
    list(no_q, 1, 0, 1:3, q_message),
    list(with_q, 1, 0, 1:2, "variance must be positive"),
    list(with_q, 1, NaN, 1:3, "variance must be positive"),
    list(with_q, 1, -2, 1:3, "variance must be positive"),
    list(with_q, 1, 1, numeric(2), "score_cov has the wrong length"),
    list(with_q, 1, 1, numeric(3), zero_message),
    list(with_q, 1, 1, c(0, -1e-12, 1e-13), zero_message)
  )
  for (case in cases) {
    err <- expect_error(case[[1]]$compute_covariance_contrast(case[[2]], case[[3]], case[[4]]), case[[5]],
                        fixed = TRUE)
    expect_s3_class(err, "Rcpp::exception")
  }
  expect_no_error(with_q$compute_covariance_contrast(1, 1, c(0, -1.5e-12, 0)))
  empty <- new(AffineConstraints, numeric(0), numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), NaN)
  expect_error(empty$compute_covariance_contrast(1, 1, numeric(0)), zero_message, fixed = TRUE)
})

test_that("degenerate inputs are refused or decomposed", {
  # A contrast with zero variance has an undefined regression on it.
  model <- new(AffineConstraints, c(1, 2), c(1.5, 2.5), diag(c(1, 0)), diag(2), NaN)
  expect_error(model$compute_contrast(c(0, 1)), "v has no variance under Sigma", fixed = TRUE)
  # The empty model solves and decomposes the empty contrast.
  empty <- new(AffineConstraints, numeric(0), numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), NaN)
  expect_identical(empty$solve_contrast(numeric(0)), numeric(0))
  expect_identical(empty$compute_contrast(numeric(0))$n_o, numeric(0))
})

test_that("the eleven fields read back what was assigned and contrasts come only from a model", {
  contrast <- new(AffineConstraints, c(1, 2), c(2, 1), diag(2), diag(2), NaN)$compute_contrast(c(1, 1))
  expect_setequal(names(AffineConstraintsContrast@fields), contrast_fields)
  for (name in contrast_fields) {
    value <- if (is.numeric(contrast[[name]]) && length(contrast[[name]]) == 2) c(-3.5, 4.25) else 9.5
    contrast[[name]] <- value
    expect_identical(contrast[[name]], value, label = name)
  }
  expect_error(new(AffineConstraintsContrast), "no valid constructor available for the argument list", fixed = TRUE)
  expect_error(new(AffineConstraintsContrast, 1), "no valid constructor available for the argument list", fixed = TRUE)
})

test_that("get_interval follows the signs of the coefficients and the slack of flat rows", {
  record <- steerable_record()
  # Rows are (e, r): the constraint e·bar_theta <= r.
  cases <- list(
    no_rows = list(e = numeric(0), r = numeric(0), expected = c(-Inf, Inf)),
    upper = list(e = 2, r = 4, expected = c(-Inf, 2)),
    lower = list(e = -2, r = 4, expected = c(-2, Inf)),
    flat_row_within_tolerance = list(e = c(1e-10, 2), r = c(-1e-11, 4), expected = c(-Inf, 2)),
    flat_row_violated = list(e = c(2, 5e-11, -1), r = c(4, -1e-9, 1), expected = c(NaN, NaN)),
    crossing = list(e = c(1, -1), r = c(1, -3), expected = c(NaN, NaN)),
    single_point = list(e = c(1, -1), r = c(2, -2), expected = c(2, 2)),
    nan_quotient_keeps_bound = list(e = c(2, -1), r = c(NaN, 1), expected = c(-1, Inf)),
    # A NaN coefficient (its slack is NaN too) restricts nothing.
    nan_coefficient = list(e = c(NaN, 2), r = c(1, 4), expected = c(-Inf, 2))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    A <- matrix(case$e, ncol = 1)
    for (t in c(0, 3)) {
      expect_identical(record$get_interval(t, A, case$r), case$expected, label = name)
    }
    expect_identical(record$get_interval(0, new(LinearOp, A), case$r), case$expected, label = name)
  }
})

test_that("get_interval contains the observed noise statistic and nothing that breaks a constraint", {
  f <- model_fixture(n = 5)
  set.seed(7)
  A <- matrix(rnorm(8 * 5), 8)
  b <- drop(A %*% f$Z_noisy) + runif(8, 0.1, 1)
  for (name in names(noise_paths(f))) {
    k <- noise_paths(f)[[name]]$model$compute_contrast(f$v)
    limits <- k$get_interval(k$theta_hat, A, b)
    expect_true(limits[1] <= k$bar_theta && k$bar_theta <= limits[2], label = name)
    event_holds <- function(bar_theta) {
      all(A %*% (k$gamma * k$theta_hat + k$n_o + k$bar_gamma * bar_theta + k$bar_n_o) <= b + 1e-9)
    }
    finite <- limits[is.finite(limits)]
    for (x in finite) expect_true(event_holds(x), label = name)
    step <- 1e-3 * max(1, abs(finite))
    if (is.finite(limits[1])) expect_false(event_holds(limits[1] - step), label = name)
    if (is.finite(limits[2])) expect_false(event_holds(limits[2] + step), label = name)
    # The same event through operator handles.
    expect_equal(k$get_interval(k$theta_hat, new(LinearOp, A), b), limits, tolerance = 1e-12)
  }
  # A Gram operator as the constraint matrix: {Xᵀ·diag(w)·X·Z_noisy <= b}.
  k <- noise_paths(f)$dense_matrix$model$compute_contrast(f$v)
  b_gram <- drop(f$Q %*% f$Z_noisy) + 1
  expect_equal(k$get_interval(0.4, new(LinearOp, f$X, f$w), b_gram), k$get_interval(0.4, f$Q, b_gram),
               tolerance = 1e-9)
})

test_that("the lasso's own selection event, as its operator, holds the observed noise statistic", {
  # The lasso was solved on Z_noisy = fit$z; the data Z is Z_noisy less a
  # noise draw. At t = theta_hat the event must admit the observed bar_theta,
  # and the matrix-free constraint operator must give the interval of its
  # dense form.
  fit <- unbounded_fit()
  event <- lasso_post_selection_constraints(fit$beta, fit$G, fit$Q, fit$D, fit$L, fit$U)
  p <- length(fit$z)
  set.seed(3)
  Z <- fit$z - rnorm(p, sd = 0.5)
  model <- new(AffineConstraints, Z, fit$z, fit$Q, 0.25 * fit$Q, NaN)
  for (j in event$E) {
    k <- model$compute_contrast(replace(numeric(p), j + 1, 1))
    limits <- k$get_interval(k$theta_hat, event$A, event$b)
    expect_true(limits[1] <= k$bar_theta && k$bar_theta <= limits[2], label = j)
    expect_equal(limits, k$get_interval(k$theta_hat, event$A$to_dense(), event$b), tolerance = 1e-10)
  }
})

test_that("get_interval reads the fields as they are now", {
  f <- model_fixture(n = 4)
  k <- noise_paths(f)$dense_matrix$model$compute_contrast(f$v)
  A <- rbind(diag(4), -diag(4))
  b <- c(f$Z_noisy, -f$Z_noisy) + 2
  before <- k$get_interval(0.5, A, b)
  k$theta_hat <- 100
  k$bar_theta <- -100
  k$c <- rep(100, 4)
  k$splitting_estimator <- 100
  expect_identical(k$get_interval(0.5, A, b), before)
  k$n_o <- k$n_o + 0.5
  after <- k$get_interval(0.5, A, b)
  expect_false(isTRUE(all.equal(after, before)))
  rebuilt <- steerable_record()
  expect_identical(rebuilt$get_interval(0, matrix(1), 4), c(-Inf, 4))
  rebuilt$n_o <- 1
  expect_identical(rebuilt$get_interval(0, matrix(1), 4), c(-Inf, 3))
})

test_that("get_interval refuses events and fields of the wrong size, naming both sizes", {
  k <- new(AffineConstraints, c(1, 2, 3), c(1, 2, 4), diag(3), diag(3), NaN)$compute_contrast(c(1, 0, 0))
  expect_error(k$get_interval(0, matrix(1, 2, 4), c(1, 1)), "A has 4 columns but the contrast has length 3", fixed = TRUE)
  expect_error(k$get_interval(0, matrix(1, 0, 0), numeric(0)), "A has 0 columns but the contrast has length 3", fixed = TRUE)
  expect_error(k$get_interval(0, matrix(1, 2, 3), 1), "b has length 1 but A has 2 rows", fixed = TRUE)
  expect_error(k$get_interval(0, new(LinearOp, matrix(1, 2, 3)), 1:3), "b has length 3 but A has 2 rows", fixed = TRUE)
  k$bar_n_o <- 1:2
  expect_error(k$get_interval(0, matrix(1, 2, 3), c(1, 1)), "bar_n_o has length 2 but gamma has length 3", fixed = TRUE)
  k$bar_n_o <- numeric(3)
  k$gamma <- 1
  expect_error(k$get_interval(0, matrix(1, 2, 3), c(1, 1)), "bar_gamma has length 3 but gamma has length 1", fixed = TRUE)
})

test_that("weight functions give Φ(U/bar_s) − Φ(L/bar_s) of the interval, 0 when it is empty", {
  core <- core_env("constraints_core.cpp")
  fields <- list(gamma = 0, bar_gamma = 1, n_o = 0, bar_n_o = 0, bar_s = 1)
  cases <- list(
    no_rows = list(e = numeric(0), r = numeric(0), weight = 1),
    half_line = list(e = 1, r = 0, weight = 0.5),
    two_sided = list(e = c(1, -1), r = c(1.5, 0.5), weight = pnorm(1.5) - pnorm(-0.5)),
    empty = list(e = c(1, -1), r = c(1, -3), weight = 0),
    flat_row_violated = list(e = c(0, 1), r = c(-1e-9, 1), weight = 0),
    single_point = list(e = c(1, -1), r = c(2, -2), weight = 0)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    A <- matrix(case$e, ncol = 1)
    for (overload in c("matrix", "operator")) {
      expect_equal(core$core_weights(fields, A, case$r, c(0, 2), overload), rep(case$weight, 2),
                   tolerance = 1e-14, label = paste(name, overload))
    }
  }
  expect_identical(core$core_weights(fields, matrix(1), 0, 0, "matrix"), 0.5)
  expect_identical(core$core_weights(fields, matrix(1), 0, numeric(0), "matrix"), numeric(0))

  # With t moving the event: gamma = 1 makes the slack b − t, so the weight
  # of {Z_noisy <= 1} at t is Φ((1 − t)/bar_s).
  moving <- modifyList(fields, list(gamma = 1, bar_s = 2))
  t <- c(-3, 0, 1, 4)
  expect_equal(core$core_weights(moving, matrix(1), 1, t, "operator"), pnorm((1 - t) / 2), tolerance = 1e-14)

  # bar_s = 0: all or nothing, and 0/0 at a limit of exactly 0.
  point_mass <- modifyList(fields, list(bar_s = 0))
  expect_identical(core$core_weights(point_mass, matrix(c(1, -1)), c(1, 1), 0, "matrix"), 1)
  expect_identical(core$core_weights(point_mass, matrix(c(1, -1)), c(3, -1), 0, "matrix"), 0)
  expect_identical(core$core_weights(point_mass, matrix(c(1, -1)), c(0, 1), 0, "matrix"), NaN)

  expect_error(core$core_weights(fields, matrix(1, 1, 2), 0, 0, "matrix"),
               "A has 2 columns but the contrast has length 1", fixed = TRUE)
  expect_error(core$core_weights(fields, matrix(1), c(0, 0), 0, "operator"), "b has length 2 but A has 1 row",
               fixed = TRUE)
})

test_that("a weight function reads the record's current fields but the bar_s it was made with", {
  core <- core_env("constraints_core.cpp")
  fields <- list(gamma = 1, bar_gamma = 1, n_o = 0, bar_n_o = 0, bar_s = 1)
  t <- c(0, 1)
  seen <- core$core_weights_after_assignment(fields, matrix(1), 0, t, new_n_o = 1, new_bar_s = 5)
  expect_equal(seen$before, pnorm(-t), tolerance = 1e-14)
  expect_equal(seen$after, pnorm(-(1 + t)), tolerance = 1e-14)
})

test_that("a weight function keeps its own share of the operator it reads", {
  core <- core_env("constraints_core.cpp")
  fields <- list(gamma = 1, bar_gamma = 1, n_o = 0, bar_n_o = 0, bar_s = 1)
  kept <- core$core_weight_keeps_operator(fields, matrix(1), 0, c(0, 1))
  expect_true(kept$alive)
  expect_equal(kept$weights, pnorm(-c(0, 1)), tolerance = 1e-14)
  expect_true(kept$freed_with_function)
})

test_that("a weight function serves as a weight of the weighted Gaussian family", {
  core <- core_env("constraints_core.cpp")
  # gamma = 1, bar_gamma = 1, bar_s = 2 and the event {Z_noisy <= 1}: the
  # weight at t is Φ((1 − t)/2), here also handed in as an R function.
  fields <- list(gamma = 1, bar_gamma = 1, n_o = 0, bar_n_o = 0, bar_s = 2)
  r_weight <- function(t) pnorm((1 - t) / 2)
  for (alternative in c("less", "greater", "twosided")) {
    from_record <- core$core_family_pvalue(fields, matrix(1), 1, 0.3, 1.5, 0, alternative)
    from_r <- new(WeightedGaussianFamily, 0.3, 1.5, list(r_weight), 6, 1000L)$pvalue(0, alternative, NaN)
    expect_equal(from_record, from_r, tolerance = 1e-12, label = alternative)
  }
})

test_that("the truncated Gaussian weight is the closed form Φ((upper − slope·x)/sd) − Φ((lower − slope·x)/sd)", {
  x <- c(-2, -0.5, 0, 1.3, 4)
  params <- list(c(1, 2, 1.5, -1, 2, 3, 0.7), c(0, 0, 0.3, -Inf, 0.2, 0, -2), c(0, 0, 2, 1, Inf, 0, 1))
  for (p in params) {
    tg <- do.call(new, c(list(TruncatedGaussian), as.list(p)))
    expected <- pnorm((p[5] - p[7] * x) / p[3]) - pnorm((p[4] - p[7] * x) / p[3])
    expect_equal(tg$weight(x), expected, tolerance = 1e-14)
    # The first, second and sixth values never enter the weight.
    other <- replace(p, c(1, 2, 6), c(-40, 17, 1e6))
    expect_identical(do.call(new, c(list(TruncatedGaussian), as.list(other)))$weight(x), tg$weight(x))
  }
  expect_identical(new(TruncatedGaussian, 0, 0, 1, -Inf, Inf, 0, 3)$weight(x), rep(1, 5))
  expect_identical(new(TruncatedGaussian, 0, 0, 1, -Inf, 0, 0, 1)$weight(0), 0.5)
  flat <- new(TruncatedGaussian, 0, 0, 2, -1, 3, 0, 0)$weight(x)
  expect_identical(flat, rep(flat[1], 5))
  expect_equal(flat[1], pnorm(3 / 2) - pnorm(-1 / 2), tolerance = 1e-14)
  expect_identical(new(TruncatedGaussian, 0, 0, 1, -1, 1, 0, 1)$weight(numeric(0)), numeric(0))
  # A zero noise_sd gives all-or-nothing weights, NaN exactly at a limit.
  expect_identical(new(TruncatedGaussian, 0, 0, 0, -1, 1, 0, 1)$weight(c(0, 2, 1)), c(1, 0, NaN))
  expect_error(new(TruncatedGaussian, 1, 2, 3, 4, 5, 6), "no valid constructor available for the argument list", fixed = TRUE)
  expect_error(new(TruncatedGaussian, 1, 2, 3, 4, 5, 6, 7, 8), "no valid constructor available for the argument list", fixed = TRUE)
})

test_that("a contrast without variance under Sigma is refused by name, whatever the operator", {
  set.seed(11)
  n <- 6
  B <- matrix(rnorm(n * n), n)
  B[, 2] <- B[, 1]  # e1 - e2 is in the null space of t(B) %*% B
  Z <- rnorm(n)
  Z_noisy <- Z + rnorm(n)
  msg <- "v has no variance under Sigma"
  models <- list(
    dense_scalar = new(AffineConstraints, Z, Z_noisy, crossprod(B), NULL, 1),
    dense_Q = new(AffineConstraints, Z, Z_noisy, crossprod(B), diag(n), NaN),
    operator_Q = new(AffineConstraints, Z, Z_noisy, new(LinearOp, B, rep(1, n), numeric(n)),
                     new(LinearOp, matrix(0, 0, n), numeric(0), rep(2, n)), NaN),
    # A Gram operator knows its trace, which settles most contrasts first.
    design_gram = new(AffineConstraints, Z, Z_noisy, new(DesignCpp, B, numeric(n), rep(1, n))$gram(1, 0), NULL, 1)
  )
  null_space <- c(1, -1, 0, 0, 0, 0)
  for (name in names(models)) {
    model <- models[[name]]
    expect_error(model$compute_contrast(numeric(n)), msg, fixed = TRUE, label = name)
    for (s in c(1e-8, 1, 1e8)) expect_error(model$compute_contrast(s * null_space), msg, fixed = TRUE)
    # A contrast with variance next to it is decomposed as before.
    v <- null_space + c(0, 0, 1, 0, 0, 0)
    r <- model$compute_contrast(v)
    expect_equal(r$gamma * r$theta_hat + r$n_o + r$bar_gamma * r$bar_theta + r$bar_n_o, Z_noisy)
  }
})

test_that("conjugate-gradient solves are equivariant under the scales of Sigma and the noise", {
  set.seed(12)
  n <- 40
  p <- 5
  X <- matrix(rnorm(n * p), n)
  v <- c(1, -0.5, 0, 2, 0.3)
  model <- function(s, tau) {
    Sigma <- new(LinearOp, X, rep(s^2, n), numeric(p))
    noise <- new(LinearOp, X[1:3, ], rep(tau^2, 3), rep(tau^2, p))
    new(AffineConstraints, numeric(p), numeric(p), Sigma, noise)
  }
  ref <- model(1, 1)$solve_contrast(v)
  for (s in c(1e-150, 1e-16, 1e-8, 1, 1e8, 1e100)) {
    for (tau in c(1e-150, 1e-8, 1, 1e8, 1e100)) {
      # The solution scales with (s / tau)^2, which must itself be a double.
      if (abs(log10(s / tau)) > 100) next
      got <- model(s, tau)$solve_contrast(v)
      expect_equal(got * (tau / s)^2, ref, tolerance = 1e-10, label = paste("s =", s, "tau =", tau))
    }
  }
})

test_that("TruncatedGaussian weights are probabilities: reversed limits give 0, a negative sd is refused", {
  x <- seq(-2, 2, by = 0.5)
  expect_identical(new(TruncatedGaussian, 0, 0, 1, 1, -1, 0, 1)$weight(x), rep(0, length(x)))
  expect_identical(new(TruncatedGaussian, 0, 0, 1, Inf, -Inf, 0, 1)$weight(x), rep(0, length(x)))
  # Swapping the limits back gives the probability of the interval.
  w <- new(TruncatedGaussian, 0, 0, 1, -1, 1, 0, 1)$weight(x)
  expect_equal(w, pnorm(1 - x) - pnorm(-1 - x))
  expect_true(all(w >= 0 & w <= 1))
  expect_error(new(TruncatedGaussian, 0, 0, -1, -1, 1, 0, 1), "noise_sd must be non-negative, got -1", fixed = TRUE)
  expect_error(new(TruncatedGaussian, 0, 0, NaN, -1, 1, 0, 1), "noise_sd must be non-negative, got NaN", fixed = TRUE)
  expect_error(new(TruncatedGaussian, 0, 0, 1, NaN, 1, 0, 1), "lower must not be NaN", fixed = TRUE)
  expect_error(new(TruncatedGaussian, 0, 0, 1, -1, NA, 0, 1), "upper must not be NaN", fixed = TRUE)
  expect_error(new(TruncatedGaussian, 0, 0, 1, -1, 1, 0, NaN), "slope must not be NaN", fixed = TRUE)
})
