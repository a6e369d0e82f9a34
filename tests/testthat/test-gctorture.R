# Every entry that creates handles, run once under gctorture(): the garbage
# collector runs at every R allocation, so an R value the library holds
# without protection, or a handle whose finalizer frees something still in
# use, is collected at once and shows as a wrong answer or a crash. The
# objects are then used after the handles and R values they were built from
# have been dropped and collected. Each group runs in a child R process, so
# that a crash fails its test and not the run.

# Runs body(tortured, close) in a child R process; tortured(expr) evaluates
# expr (lazily, so inside) with the collector at every allocation.
run_tortured <- function(body) {
  # Minutes of collections at every allocation: the project's runs make them,
  # CRAN's check does not.
  testthat::skip_on_cran()
  environment(body) <- globalenv()
  callr::r(function(body) {
    library(dorvemat)
    tortured <- function(expr) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
      expr
    }
    close <- function(x, y) isTRUE(all.equal(x, y))
    body(tortured, close)
  }, list(body), libpath = .libPaths(), timeout = 600)
}

expect_all_true <- function(checks) {
  for (name in names(checks)) expect(isTRUE(checks[[name]]), paste(name, "is not as expected"))
}

test_that("LinearOp factories and scaled keep their data when collected at every allocation", {
  expect_all_true(run_tortured(function(tortured, close) {
    X <- matrix(sin(1:60), 20)
    w <- 1 + cos(1:20)^2
    d <- 1:3 / 10
    A <- tortured(new(LinearOp, X))
    G <- tortured(new(LinearOp, X, w))
    H <- tortured(new(LinearOp, X, w, d))
    S <- tortured(A$scaled(2))
    X0 <- X
    rm(X, w, d, A)
    gc()
    list(
      dense = close(S$to_dense(), 2 * X0),
      gram = close(G$to_dense(), crossprod(X0, (1 + cos(1:20)^2) * X0)),
      gram_diagonal = close(H$diagonal(), colSums((1 + cos(1:20)^2) * X0^2) + 1:3 / 10),
      scaled_after_parent_dropped = close(S$multiply(c(1, 0, 0)), 2 * X0[, 1]))
  }))
})

test_that("family constructor and factory keep their support and weight functions when collected at every allocation", {
  expect_all_true(run_tortured(function(tortured, close) {
    fam <- tortured(new(DiscreteFamily, c(2, 1, 2), c(1, 1, 2), 0))
    fns <- list(function(x) pnorm(x - 0.5), function(x) rep(0.9, length(x)))
    wgf <- tortured(new(WeightedGaussianFamily, 1.2, 1, fns, 6, 101L))
    reference <- new(WeightedGaussianFamily, 1.2, 1, list(function(x) pnorm(x - 0.5)), 6, 101L)
    rm(fns)
    gc()
    p <- tortured(wgf$pvalue(0.3, "twosided", NA))
    list(
      pdf = close(fam$pdf(0), c(0.25, 0.25, 0.5)),
      pvalue_after_functions_dropped = close(p, reference$pvalue(0.3, "twosided", NA)),
      interval = close(wgf$interval(NA, 0.9), reference$interval(NA, 0.9)))
  }))
})

test_that("constraint models and contrast records stay usable after their operators' handles are collected", {
  expect_all_true(run_tortured(function(tortured, close) {
    set.seed(2)
    n <- 20
    B <- matrix(rnorm(n * n), n)
    Sigma <- crossprod(B) / n + diag(n)
    Z <- rnorm(n)
    Z_noisy <- Z + rnorm(n)
    v <- cos(seq_len(n))
    A <- matrix(rnorm(30 * n), 30)
    b <- drop(A %*% Z_noisy) + 1
    Sig_op <- new(LinearOp, Sigma)
    Q_op <- new(LinearOp, diag(0.5, n) + 0.1)
    ac <- tortured(new(AffineConstraints, Z, Z_noisy, Sig_op, Q_op, 0.5))
    ac4 <- tortured(new(AffineConstraints, Z, Z_noisy, Sig_op, NULL))
    rm(Sig_op, Q_op)
    gc()
    con <- tortured(ac$compute_contrast(v))
    cov_con <- tortured(ac$compute_covariance_contrast(sum(v * Z), drop(v %*% Sigma %*% v), drop(Sigma %*% v)))
    tg <- tortured(new(TruncatedGaussian, 1, 2, 0.7, -1, 1.5, 3, 0.8))
    solved <- ac$solve_contrast(v)
    rm(ac)
    gc()
    list(
      solve = close(solved, drop(solve(diag(0.5, n) + 0.1, Sigma %*% v))),
      four_argument_model = identical(tryCatch(ac4$solve_contrast(v), error = conditionMessage),
                                      "if Q_noise is None, scalar_noise must be > 0"),
      record_after_model_dropped = close(con$gamma * con$theta_hat + con$n_o + con$bar_gamma * con$bar_theta +
                                           con$bar_n_o, Z_noisy),
      records_agree = close(con$get_interval(con$theta_hat, A, b), cov_con$get_interval(con$theta_hat, A, b)),
      truncated_gaussian = close(tg$weight(0), pnorm(1.5 / 0.7) - pnorm(-1 / 0.7)))
  }))
})

test_that("lasso selection objects, their operators and estimands outlive the handles they were built from", {
  expect_all_true(run_tortured(function(tortured, close) {
    set.seed(1)
    p <- 20
    X <- matrix(rnorm(40 * p), 40)
    Q <- crossprod(X) / 40 + diag(0.1, p)
    beta_hat <- c(seq(0.5, 2, length.out = 8) * rep(c(1, -1), 4), rep(0, 12))
    Z_noisy <- rnorm(p)
    G_hat <- rnorm(p)
    Q_op <- new(LinearOp, Q)
    lp <- tortured(lasso_post_selection_constraints(beta_hat, -drop(Q %*% beta_hat), Q_op, rep(1, p),
                                                   numeric(0), numeric(0)))
    A_dense <- lp$A$to_dense()
    coords <- tortured(selection_coordinates_cpp(lp$score, Z_noisy, beta_hat, G_hat, numeric(0)))
    scr <- tortured(screened_selection_cpp(lp$A, lp$b, coords, G_hat, Z_noisy, NA, 3L, "exact"))
    score_op <- tortured(coords$score_operator())
    est <- tortured(coords$estimand(rep(1, 8), numeric(0), "lasso"))
    inactive <- tortured(coords$inactive_score(10L, "refit"))
    inactive_coef <- tortured(coords$inactive_coef(10L, "lasso"))
    scr_A <- tortured(scr$A())
    scr_A_screen <- tortured(scr$A_screen())
    W <- solve(Q[1:8, 1:8])
    S <- cbind(-Q[9:20, 1:8] %*% W, diag(12))
    b_lasso <- lp$b
    rm(Q_op, lp)
    gc()
    coef_offset <- coords$lasso_coef_offset()
    rm(coords)
    gc()
    z <- sin(seq_len(p))
    list(
      score_after_coordinates_dropped = close(score_op$to_dense(), S),
      estimand = inherits(est, "ContrastEstimand") && close(est$offset, sum(coef_offset)),
      inactive_score = close(inactive$eta, S[3, ]),
      inactive_coef = close(inactive_coef$eta * (Q[11, 11] - drop(Q[11, 1:8] %*% W %*% Q[1:8, 11])), S[3, ]),
      stacked_after_parents_dropped = close(scr_A$multiply(z)[seq_along(b_lasso)], drop(A_dense %*% z)),
      screen_rows = scr_A_screen$rows() == length(scr$b()) - length(b_lasso) &&
        close(scr_A$multiply(z)[-seq_along(b_lasso)], scr_A_screen$multiply(z)))
  }))
})

test_that("the workflow's plain design handles keep x and their re-centred views when collected at every allocation", {
  expect_all_true(run_tortured(function(tortured, close) {
    make <- function() matrix(sin(1:60), 20)
    center <- c(0.1, -0.2, 0.3)
    scale <- c(1, 2, 0.5)
    sparse_x <- Matrix::Matrix(make() * (make() > 0), sparse = TRUE)
    handle <- dorvemat:::design_handle
    recentred <- dorvemat:::recentred_design
    design <- tortured(handle(make(), center, scale))
    moved <- tortured(recentred(design, center + 1))
    sparse <- tortured(handle(sparse_x, center, scale))
    rm(design, sparse_x)
    invisible(gc())
    xd <- scale(make(), center, scale)
    list(
      recentred = close(tortured(moved$multiply_transpose(rep(1, 20))),
                        drop(crossprod(scale(make(), center + 1, scale), rep(1, 20)))),
      sparse = close(c(tortured(sparse$columns(0:2))), c(scale(make() * (make() > 0), center, scale)))
    )
  }))
})
