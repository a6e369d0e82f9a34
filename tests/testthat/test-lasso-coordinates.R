test_that("the lasso basis evaluated at the data gives the fit's coefficients and minus its gradient", {
  for (fit in list(box_fit(), straddle_fit(), unbounded_fit())) {
    event <- event_of(fit)
    coords <- coords_of(fit, event)
    E <- event$E + 1
    Ec <- event$E_c + 1
    value_at_z <- function(est) sum(est$eta * fit$z) + est$offset
    for (j in seq_along(E)) {
      a_E <- replace(numeric(length(E)), j, 1)
      est <- coords$estimand(a_E, numeric(0), "lasso")
      expect_s3_class(est, "ContrastEstimand")
      expect_named(est, c("eta", "offset"))
      expect_equal(value_at_z(est), fit$beta[E[j]], tolerance = 1e-10)
    }
    for (k in seq_along(Ec)) {
      a_Ec <- replace(numeric(length(Ec)), k, 1)
      expect_equal(value_at_z(coords$estimand(numeric(0), a_Ec, "lasso")), -fit$G[Ec[k]], tolerance = 1e-10)
      expect_equal(value_at_z(coords$inactive_score(Ec[k] - 1L, "lasso")), -fit$G[Ec[k]], tolerance = 1e-10)
    }
    # At a real solution the coefficient offset is the event's own -c, read
    # off the sign rows b = -s c.
    m <- length(E)
    expect_equal(coords$lasso_coef_offset(), event$s_E * event$b[seq_len(m)], tolerance = 1e-9)
    expect_identical(coords$E(), event$E)
    expect_identical(coords$E_c(), event$E_c)
  }
})

test_that("contrasts and refit maps agree with the dense refit and score", {
  fit <- box_fit()
  event <- event_of(fit)
  coords <- coords_of(fit, event)
  ref <- reference_event(fit$beta, fit$Q, fit$D, fit$L, fit$U)
  E <- event$E + 1
  set.seed(9)
  z <- rnorm(length(fit$z))
  a_E <- rnorm(length(E))
  a_Ec <- rnorm(length(event$E_c))
  refit <- drop(event$W %*% z[E])
  expect_equal(coords$refit_coef(z), refit, tolerance = 1e-12)
  expect_equal(coords$refit_score(z), drop(ref$S %*% z), tolerance = 1e-12)
  eta <- coords$contrast(a_E, a_Ec)
  expect_equal(sum(eta * z), sum(a_E * refit) + sum(a_Ec * ref$S %*% z), tolerance = 1e-12)
  expect_equal(coords$contrast(a_E, numeric(0)), coords$contrast(a_E, numeric(length(a_Ec))))
  expect_identical(coords$contrast(numeric(0), numeric(0)), numeric(length(z)))
  for (basis in c("refit", "lasso")) {
    expect_identical(coords$estimand(numeric(0), numeric(0), basis)$offset, 0)
  }
  expect_equal(coords$estimand(a_E, a_Ec, "lasso")$offset,
               sum(a_E * coords$lasso_coef_offset()) + sum(a_Ec * coords$lasso_score_offset()))
  expect_identical(coords$estimand(a_E, a_Ec, "refit")$offset, 0)
  score <- coords$score_operator()
  expect_identical(score$diagonal(), numeric(0))
  expect_equal(score$to_dense(), ref$S, tolerance = 1e-12)
  expect_transpose_identity(score)
})

test_that("both routes of the Schur-complement diagonal agree with the dense Schur complement", {
  fit <- unbounded_fit(p = 9)
  event <- event_of(fit)
  inactive <- event$E_c
  truth <- dense_schur(fit$Q, event$E, inactive)
  # Dense Q: its diagonal is read from the matrix, and a batch larger than m
  # goes by the Cholesky route; a batch of one goes variable by variable.
  expect_equal(coords_of(fit, event)$inactive_S(inactive), truth, tolerance = 1e-10)
  expect_equal(coords_of(fit, event)$inactive_S(inactive[2]), truth[2], tolerance = 1e-10)
  # A diagonal off by one shows which route ran: only the batch route reads it.
  shifted <- coords_of(fit, event, Q_diag = diag(fit$Q) + 1)
  expect_equal(shifted$inactive_S(inactive[1]), truth[1], tolerance = 1e-10)
  expect_equal(shifted$inactive_S(inactive), c(truth[1], truth[-1] + 1), tolerance = 1e-10)
  # Cached values are returned as they were computed, repeats included.
  expect_equal(shifted$inactive_S(c(inactive[3], inactive[1], inactive[3])), c(truth[3] + 1, truth[1], truth[3] + 1),
               tolerance = 1e-10)
  expect_identical(shifted$inactive_S(integer(0)), numeric(0))

  # A Gram operator has no diagonal of its own: without Q_diag every batch
  # goes variable by variable, with it the batch route runs.
  set.seed(4)
  X <- matrix(rnorm(40 * 9), 40)
  w <- runif(40)
  Qop <- new(LinearOp, X, w)
  gram <- lasso_post_selection_constraints(fit$beta, fit$G, Qop, fit$D, fit$L, fit$U)
  truth <- dense_schur(crossprod(X, w * X), gram$E, inactive)
  for (Q_diag in list(numeric(0), Qop$diagonal())) {
    coords <- selection_coordinates_cpp(gram$score, fit$z, fit$beta, fit$G, Q_diag)
    expect_equal(coords$inactive_S(inactive), truth, tolerance = 1e-10)
  }
})

test_that("with no active variable the Schur diagonal is the diagonal of Q by either route", {
  Q <- random_spd(4, 8)
  event <- lasso_post_selection_constraints(numeric(4), numeric(0), Q, rep(1, 4), numeric(0), numeric(0))
  z <- c(0.5, -0.2, 0.1, 0.9)
  batch <- selection_coordinates_cpp(event$score, z, numeric(4), -z, c(10, 20, 30, 40))
  expect_identical(batch$inactive_S(c(2L, 0L)), c(30, 10))
  single <- selection_coordinates_cpp(event$score, z, numeric(4), -z, numeric(0))
  expect_equal(single$inactive_S(0:3), diag(Q))
  expect_identical(single$lasso_coef_offset(), numeric(0))
})

test_that("the inactive coefficient is the inactive score divided by its Schur diagonal", {
  fit <- unbounded_fit()
  coords <- coords_of(fit)
  for (j in coords$E_c()[1:3]) {
    s <- coords$inactive_S(j)
    for (basis in c("refit", "lasso")) {
      score <- coords$inactive_score(j, basis)
      coef <- coords$inactive_coef(j, basis)
      expect_equal(coef$eta, score$eta / s)
      expect_equal(coef$offset, score$offset / s)
    }
    # It is the coefficient of j in the least-squares refit on E and j.
    Ej <- sort(c(coords$E(), j)) + 1
    refit <- solve(fit$Q[Ej, Ej], fit$z[Ej])
    coef <- coords$inactive_coef(j, "refit")
    expect_equal(sum(coef$eta * fit$z), refit[match(j + 1, Ej)], tolerance = 1e-10)
  }
  # S_jj = 0 is not tested: the estimand is non-finite.
  degenerate <- lasso_post_selection_constraints(c(1, 0), numeric(0), matrix(1, 2, 2), c(1, 1), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(degenerate$score, c(2, 1), c(1, 0), c(0, 0), numeric(0))
  expect_false(all(is.finite(coords$inactive_coef(1L, "refit")$eta)))
})

test_that("a W that is not positive definite stops the batch route with an error", {
  Q <- diag(c(1, -1, 1, 1, 1))
  event <- lasso_post_selection_constraints(c(1, 1, 0, 0, 0), numeric(0), Q, rep(1, 5), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, numeric(5), c(1, 1, 0, 0, 0), numeric(5), numeric(0))
  expect_error(coords$inactive_S(2:4), "Cholesky factorisation of W failed", fixed = TRUE)
  # Nothing was cached; the variable-by-variable route needs no factorisation.
  expect_identical(coords$inactive_S(2L), 1)
})

test_that("invalid arguments are refused with their messages, in their order", {
  fit <- unbounded_fit()
  event <- event_of(fit)
  coords <- coords_of(fit, event)
  m <- length(event$E)
  n_c <- length(event$E_c)
  active <- event$E[1]
  length_msg <- "a_E / a_Ec have the wrong length"
  basis_msg <- "basis must be 'refit' or 'lasso'"
  inactive_msg <- paste0("variable ", active, " is not inactive")
  cases <- list(
    list(call = quote(coords$contrast(numeric(m + 1), numeric(0))), msg = length_msg),
    list(call = quote(coords$contrast(numeric(0), numeric(n_c - 1))), msg = length_msg),
    list(call = quote(coords$estimand(numeric(m), numeric(n_c), "Lasso")), msg = basis_msg),
    list(call = quote(coords$estimand(numeric(m + 1), numeric(0), "Lasso")), msg = basis_msg),
    list(call = quote(coords$estimand(numeric(m + 1), numeric(0), "lasso")), msg = length_msg),
    list(call = quote(coords$inactive_score(active, "lasso")), msg = inactive_msg),
    list(call = quote(coords$inactive_coef(active, "refit")), msg = inactive_msg),
    list(call = quote(coords$inactive_S(c(event$E_c[1], active))), msg = inactive_msg),
    list(call = quote(coords$inactive_S(-1L)), msg = "variable -1 is not inactive"),
    list(call = quote(coords$inactive_S(100L)), msg = "variable 100 is not inactive"),
    list(call = quote(coords$inactive_score(event$E_c[1], "exact")), msg = basis_msg),
    list(call = quote(coords$refit_coef(numeric(3))), msg = "v must have length ncol(score) = 8, not 3"),
    list(call = quote(coords$refit_score(numeric(9))), msg = "v must have length ncol(score) = 8, not 9")
  )
  for (case in cases) expect_error(eval(case$call), case$msg, fixed = TRUE)
})

test_that("selection coordinates are built only from a score operator and data of its length", {
  fit <- unbounded_fit()
  event <- event_of(fit)
  score_msg <- "score must be the inactive score operator from lasso_post_selection_constraints"
  p <- length(fit$z)
  cases <- list(
    list(args = list(event$A, fit$z, fit$beta, fit$G, numeric(0)), msg = score_msg),
    list(args = list(fit$Q, fit$z, fit$beta, fit$G, numeric(0)), msg = score_msg),
    list(args = list(event$score$scaled(1), fit$z, fit$beta, fit$G, numeric(0)), msg = score_msg),
    list(args = list(list(), fit$z, fit$beta, fit$G, numeric(0)), msg = "expected an object of class Rcpp_LinearOp"),
    list(args = list(event$score, fit$z[-1], fit$beta, fit$G, numeric(0)),
         msg = "Z_noisy must have length ncol(score) = 8, not 7"),
    list(args = list(event$score, fit$z, c(fit$beta, 0), fit$G, numeric(0)),
         msg = "beta_hat must have length ncol(score) = 8, not 9"),
    list(args = list(event$score, fit$z, fit$beta, numeric(0), numeric(0)),
         msg = "G_hat must have length ncol(score) = 8, not 0"),
    list(args = list(event$score, fit$z, fit$beta, fit$G, 1:3),
         msg = "Q_diag must be empty or have length ncol(score) = 8, not 3")
  )
  for (case in cases) expect_error(do.call(selection_coordinates_cpp, case$args), case$msg, fixed = TRUE)
  expect_error(new(SelectionCoordinatesCpp, 1), "no valid constructor available for the argument list", fixed = TRUE)
})

test_that("selection coordinates keep their score operator alive", {
  fit <- unbounded_fit()
  event <- event_of(fit)
  coords <- coords_of(fit, event)
  a_Ec <- rep(1, length(event$E_c))
  expected <- coords$contrast(numeric(0), a_Ec)
  rm(event)
  gc()
  expect_identical(coords$contrast(numeric(0), a_Ec), expected)
})
