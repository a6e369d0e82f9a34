test_that("the event of a solved lasso matches its optimality conditions written out densely", {
  fits <- list(box = box_fit(), straddle = straddle_fit(), unbounded = unbounded_fit())
  for (name in names(fits)) {
    fit <- fits[[name]]
    event <- event_of(fit)
    ref <- reference_event(fit$beta, fit$Q, fit$D, fit$L, fit$U)
    expect_named(event, c("A", "score", "b", "E", "E_c", "s_E", "v_Ec", "W"))
    expect_identical(event$E, ref$E, label = name)
    expect_identical(event$E_c, ref$E_c, label = name)
    expect_identical(event$s_E, ref$s_E, label = name)
    expect_equal(event$v_Ec, ref$v_Ec, label = name)
    expect_equal(event$W, solve(fit$Q[ref$E + 1, ref$E + 1]), tolerance = 1e-12, label = name)
    expect_equal(event$A$to_dense(), ref$A, tolerance = 1e-12, label = name)
    expect_equal(event$b, ref$b, tolerance = 1e-12, label = name)
    expect_equal(event$score$to_dense(), ref$S, tolerance = 1e-12, label = name)
    expect_identical(c(event$A$cols(), event$score$cols()), rep(length(fit$beta), 2L))
    expect_identical(event$A$diagonal(), numeric(0))
    expect_transpose_identity(event$A)
    expect_transpose_identity(event$score)
    # The data the lasso was solved on lie inside their own selection event.
    expect_true(all(event$A$multiply(fit$z) <= event$b + 1e-9), label = name)
  }
})

test_that("bounds that exclude zero give the event of the box-constrained lasso, not a larger or wrong one", {
  fit <- box_fit()
  event <- event_of(fit)
  key <- selection_key(fit$beta, fit$L, fit$U)
  expect_true(all(c("U", "L") %in% key[fit$U < 0 | fit$L > 0]))

  # Random moves of the data, small and large: the lasso re-solved on the
  # moved data keeps its active set, signs and held values exactly when the
  # moved data satisfy A z <= b.
  set.seed(5)
  same <- inside <- logical(0)
  for (scale in c(0.02, 0.1, 0.3, 1)) {
    for (draw in 1:40) {
      z <- fit$z + scale * rnorm(length(fit$z))
      slack <- event$b - event$A$multiply(z)
      if (min(abs(slack)) < 1e-7) next
      beta <- solve_box_lasso(fit$Q, z, fit$D, fit$L, fit$U)
      same <- c(same, identical(selection_key(beta, fit$L, fit$U), key))
      inside <- c(inside, all(slack > 0))
    }
  }
  expect_identical(inside, same)
  expect_true(any(same) && any(!same))

  # Moves along one coordinate that push an active coefficient through a
  # bound on its own side of zero (the rows that a sign-only reading lacks).
  W <- event$W
  E <- event$E + 1
  for (j in which(fit$L[E] > 0 | fit$U[E] < 0)) {
    bound <- if (fit$L[E[j]] > 0) fit$L[E[j]] - 0.05 else fit$U[E[j]] + 0.05
    z <- fit$z
    z[E[j]] <- z[E[j]] + (bound - fit$beta[E[j]]) / W[j, j]
    beta <- solve_box_lasso(fit$Q, z, fit$D, fit$L, fit$U)
    expect_false(identical(selection_key(beta, fit$L, fit$U), key))
    # Only the row of that bound is broken: without it the move would go unseen.
    expect_length(which(event$A$multiply(z) > event$b), 1)
  }
})

test_that("each kind of coordinate gets the rows of its optimality conditions", {
  # One coordinate, Q = 2, D = 1. With m = 0 the score is z - Q v, so every
  # row is a bound on z; with m = 1 the coefficient is (z - D s) / 2.
  cases <- list(
    zero_free = list(beta = 0, L = numeric(0), U = numeric(0), D = 1, A = c(1, -1), b = c(1, 1)),
    zero_lower_at_zero = list(beta = 0, L = 0, U = Inf, D = 1, A = 1, b = 1),
    zero_upper_at_zero = list(beta = 0, L = -1, U = 0, D = 1, A = -1, b = 1),
    zero_pinned = list(beta = 0, L = 0, U = 0, D = 1, A = numeric(0), b = numeric(0)),
    zero_unpenalised = list(beta = 0, L = numeric(0), U = numeric(0), D = Inf, A = numeric(0), b = numeric(0)),
    # held at U = 2: z - 4 >= 1
    at_positive_upper = list(beta = 2, L = -1, U = 2, D = 1, A = -1, b = -5),
    # held at L = -2: z + 4 <= -1
    at_negative_lower = list(beta = -2, L = -2, U = 1, D = 1, A = 1, b = -5),
    # held at U = -2: z + 4 >= -1
    at_negative_upper = list(beta = -2, L = -Inf, U = -2, D = 1, A = -1, b = 5),
    # held at L = 2: z - 4 <= 1
    at_positive_lower = list(beta = 2, L = 2, U = Inf, D = 1, A = 1, b = 5),
    # beta = (z - 1) / 2 with 0.5 <= beta <= 4: z >= 1, z <= 9, z >= 2
    positive_above_lower = list(beta = 1.5, L = 0.5, U = 4, D = 1, A = c(-0.5, 0.5, -0.5), b = c(-0.5, 4.5, -1)),
    # beta = (z + 1) / 2 <= -0.3: z <= -1, z <= -1.6
    negative_below_upper = list(beta = -1, L = -Inf, U = -0.3, D = 1, A = c(0.5, 0.5), b = c(-0.5, -0.8)),
    # beta = (z + 1) / 2 with -3 <= beta <= 1: z <= -1, z >= -7 (the upper bound cannot bind)
    negative_straddling = list(beta = -1, L = -3, U = 1, D = 1, A = c(0.5, -0.5), b = c(-0.5, 3.5))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    event <- lasso_post_selection_constraints(case$beta, numeric(0), matrix(2), case$D, case$L, case$U)
    expect_equal(event$A$to_dense(), matrix(case$A, ncol = 1), label = name)
    expect_equal(event$b, case$b, label = name)
  }
})

test_that("positions are 0-based and the optional arguments have their defaults", {
  Q <- diag(3) + 0.1
  event <- lasso_post_selection_constraints(c(0, 0.5, 0), numeric(0), Q, rep(1, 3), numeric(0), numeric(0))
  expect_identical(event$E, 1L)
  expect_identical(event$E_c, c(0L, 2L))
  # tol defaults to 1e-6: a coefficient of 1e-7 counts as zero, with tol = 1e-8 it is active.
  expect_identical(lasso_post_selection_constraints(c(1e-7, 0.5, 0), 1, Q, rep(1, 3), numeric(0), numeric(0))$E, 1L)
  expect_identical(
    lasso_post_selection_constraints(c(1e-7, 0.5, 0), 1, Q, rep(1, 3), numeric(0), numeric(0), tol = 1e-8)$E,
    c(0L, 1L)
  )
  # G is not used: any length gives the same event.
  fit <- box_fit()
  base <- event_of(fit)
  for (G in list(numeric(0), 1, rnorm(50))) {
    other <- lasso_post_selection_constraints(fit$beta, G, fit$Q, fit$D, fit$L, fit$U)
    expect_identical(other$b, base$b)
    expect_identical(other$A$to_dense(), base$A$to_dense())
  }
})

test_that("a Gram operator and its dense matrix give the same event", {
  set.seed(3)
  X <- matrix(rnorm(60 * 8), 60)
  w <- runif(60, 0.5, 2)
  Q <- crossprod(X, w * X)
  fit <- designed_fit(Q, c(0.9, 0, -0.6, 0, 0, 1.4, 0, 0), c(1, 0.2, -1, -0.5, 0.7, 1, 0.1, -0.3),
                      rep(1, 8), rep(-Inf, 8), rep(Inf, 8))
  dense <- event_of(fit)
  gram <- lasso_post_selection_constraints(fit$beta, fit$G, new(LinearOp, X, w), fit$D, fit$L, fit$U)
  expect_equal(gram$A$to_dense(), dense$A$to_dense(), tolerance = 1e-10)
  expect_equal(gram$b, dense$b, tolerance = 1e-10)
  expect_equal(gram$W, dense$W, tolerance = 1e-10)
})

test_that("with no active variable Q is never applied and the score is the identity", {
  # A Q full of NaN would poison any product with it.
  Q <- matrix(NaN, 4, 4)
  event <- lasso_post_selection_constraints(numeric(4), numeric(0), Q, c(1, 2, 3, 4), numeric(0), numeric(0))
  expect_identical(event$E, integer(0))
  expect_identical(event$s_E, numeric(0))
  expect_identical(dim(event$W), c(0L, 0L))
  expect_identical(event$score$to_dense(), diag(4))
  expect_identical(event$A$to_dense(), rbind(diag(4), -diag(4))[c(1, 5, 2, 6, 3, 7, 4, 8), ])
  expect_identical(event$b, rep(1:4, each = 2) + 0)
  expect_identical(event$score$multiply_transpose(1:4), as.double(1:4))
  expect_transpose_identity(event$A)

  # Every coordinate unpenalised and free: no rows at all.
  none <- lasso_post_selection_constraints(numeric(3), numeric(0), matrix(NaN, 3, 3), rep(Inf, 3), numeric(0), numeric(0))
  expect_identical(none$A$rows(), 0L)
  expect_identical(none$A$multiply(1:3), numeric(0))
  expect_identical(none$A$multiply_transpose(numeric(0)), numeric(3))
})

test_that("with every variable active the score has no rows", {
  Q <- random_spd(4, 2)
  beta <- c(1, -2, 0.5, 3)
  event <- lasso_post_selection_constraints(beta, numeric(0), Q, rep(1, 4), numeric(0), numeric(0))
  expect_identical(event$E_c, integer(0))
  expect_identical(event$v_Ec, numeric(0))
  expect_identical(event$score$rows(), 0L)
  expect_identical(event$score$multiply(1:4), numeric(0))
  expect_identical(event$score$multiply_transpose(numeric(0)), numeric(4))
  expect_identical(event$A$rows(), 4L)
  expect_equal(event$W, solve(Q), tolerance = 1e-12)
  expect_transpose_identity(event$A)
  expect_transpose_identity(event$score)
})

test_that("lengths that do not match Q are refused before any work, naming both sizes", {
  Q <- diag(3)
  ok <- rep(1, 3)
  cases <- list(
    list(args = list(c(1, 0), 0, Q, ok, numeric(0), numeric(0)), msg = "beta_hat must have length nrow(Q) = 3, not 2"),
    list(args = list(ok, 0, Q, rep(1, 4), numeric(0), numeric(0)), msg = "D_diag must have length nrow(Q) = 3, not 4"),
    list(args = list(ok, 0, Q, ok, c(-1, -1), numeric(0)), msg = "L must be empty or have length nrow(Q) = 3, not 2"),
    list(args = list(ok, 0, Q, ok, numeric(0), rep(2, 5)), msg = "U must be empty or have length nrow(Q) = 3, not 5"),
    list(args = list(ok, 0, matrix(1, 3, 2), ok, numeric(0), numeric(0)), msg = "Q must be square, not 3 x 2")
  )
  for (case in cases) {
    expect_error(do.call(lasso_post_selection_constraints, case$args), case$msg, fixed = TRUE)
  }
  expect_error(lasso_post_selection_constraints(ok, 0, 1:3, ok, numeric(0), numeric(0)),
               "expected an object of class Rcpp_LinearOp", fixed = TRUE)
})

test_that("a singular Q on the active set is an error, not a meaningless event", {
  expect_error(
    lasso_post_selection_constraints(c(1, 1, 0), numeric(0), matrix(c(1, 1, 0, 1, 1, 0, 0, 0, 1), 3), rep(1, 3),
                                     numeric(0), numeric(0)),
    "Q restricted to the active set is singular", fixed = TRUE
  )
})

test_that("the event outlives the R handle of Q", {
  fit <- unbounded_fit()
  Q <- new(LinearOp, fit$Q)
  event <- lasso_post_selection_constraints(fit$beta, fit$G, Q, fit$D, fit$L, fit$U)
  expected <- event$A$to_dense()
  rm(Q)
  gc()
  expect_identical(event$A$to_dense(), expected)
  expect_true(all(event$A$multiply(fit$z) <= event$b))
})
