solve <- function(problem, solver) dorvemat:::solve_stage(problem, solver)

# The KKT conditions checked from scratch with the dense Q:
# free coordinates satisfy (Qβ − Z_noisy)_j = −pen_j·sign(β_j) and held ones
# have their score inside the subgradient interval of their position.
expect_kkt <- function(problem, beta, tol = 1e-8) {
  Q <- crossprod(problem$X) + diag(problem$eps, ncol(problem$X))
  G <- drop(Q %*% beta) - problem$Z_noisy
  v <- dorvemat:::kkt_violation(beta, G, problem$pen, problem$lower, problem$upper)
  expect_lt(v, tol * max(1, abs(problem$Z_noisy)))
  expect_true(all(beta >= problem$lower & beta <= problem$upper))
}

test_that("every inner solver reaches the same exact KKT point, with or without box bounds and weights", {
  cases <- list(
    tall = list(n = 80, p = 15, lower = -Inf, upper = Inf, D = NULL),
    wide = list(n = 40, p = 120, lower = -Inf, upper = Inf, D = NULL),
    nonnegative = list(n = 80, p = 15, lower = 0, upper = Inf, D = NULL),
    boxed = list(n = 80, p = 15, lower = -0.5, upper = 0.7, D = NULL),
    weighted = list(n = 60, p = 30, lower = -Inf, upper = Inf, D = c(0, rep(1, 14), rep(3, 15)))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    m <- sparse_model(cs$n, cs$p, k = 4, signal = c(1, -1, 0.5, 2))
    pr <- lasso_problem(m$X, m$y, lambda = 0.3, lower = cs$lower, upper = cs$upper, D = cs$D)
    g <- solve(pr, "glmnet")
    o <- solve(pr, "operator")
    cd <- solve(pr, "cd")
    expect_kkt(pr, g$beta)
    expect_equal(g$beta, o$beta, tolerance = 1e-8, label = name)
    expect_equal(g$beta, cd$beta, tolerance = 1e-8, label = name)
    expect_identical(g$beta != 0, o$beta != 0, label = name)
  }
})

test_that("a randomization outside X's row space is solved on the Q operator", {
  m <- sparse_model(50, 20)
  pr <- lasso_problem(m$X, m$y, lambda = 0.2)
  set.seed(9)
  pr$omega <- rnorm(20, sd = 3)
  pr$Z_noisy <- drop(crossprod(pr$X, pr$y)) + pr$omega
  pr$row_space <- FALSE
  g <- solve(pr, "glmnet")
  expect_kkt(pr, g$beta)
  expect_equal(g$beta, solve(pr, "operator")$beta, tolerance = 1e-8)
})

test_that("the polish returns exact zeros and the gradient of the smooth part", {
  m <- sparse_model(60, 10)
  pr <- lasso_problem(m$X, m$y, lambda = 0.25)
  sol <- solve(pr, "glmnet")
  Q <- crossprod(pr$X) + diag(pr$eps, 10)
  expect_equal(sol$gradient, drop(Q %*% sol$beta) - pr$Z_noisy, tolerance = 1e-10)
  free <- sol$beta != 0
  expect_equal(sol$gradient[free], -pr$pen[free] * sign(sol$beta[free]), tolerance = 1e-10)
  expect_true(all(abs(sol$gradient[!free]) < pr$pen[!free]))
})

test_that("the polish repairs a wrong active set", {
  m <- sparse_model(60, 10)
  pr <- lasso_problem(m$X, m$y, lambda = 0.25)
  exact <- solve(pr, "glmnet")$beta
  # A start with a spurious variable and a missing one.
  start <- exact
  start[which(exact == 0)[1]] <- 0.3
  start[which(exact != 0)[1]] <- 0
  expect_equal(dorvemat:::polish_stage(pr, 0, start)$beta, exact, tolerance = 1e-10)
})

test_that("lambda is on glmnet's scale: without randomization the solution is glmnet's", {
  m <- sparse_model(70, 12, signal = c(1, -0.7, 0.4))
  for (standardize in c(FALSE, TRUE)) {
    X <- if (standardize) m$X * rep(c(1, 3, 0.2), each = 70 * 4) else m$X
    pr <- lasso_problem(X, m$y, lambda = 0.12, standardize = standardize)
    pr$xi <- numeric(70)
    pr$omega <- numeric(12)
    pr$Z_noisy <- drop(crossprod(pr$X, pr$y))
    ours <- solve(pr, "glmnet")$beta * pr$units$y_scale / pr$units$x_scale
    ref <- glmnet::glmnet(X, m$y, lambda = 0.12, standardize = standardize, thresh = 1e-14)
    expect_equal(ours, as.numeric(ref$beta), tolerance = 1e-5, label = paste("standardize", standardize))
  }
})

# A likelihood's proximal Newton steps hand over to the polish once the
# signs have settled near the optimum. When that polish fails (the signs only
# seemed to have settled), the steps go on to the full tolerance and the
# polish then finishes: the solution is the one found without the handover.
test_that("a failed polish from settled signs falls back to more proximal steps", {
  X <- matrix(stats::rnorm(200 * 12), 200, 12)
  set.seed(3)
  y <- cbind(time = stats::rexp(200, exp(X[, 1] - 0.7 * X[, 2])), status = stats::rbinom(200, 1, 0.8))
  problem <- stage_problem(X, y, 0.03, "cox", standardize = TRUE)
  reference <- dorvemat:::solve_stage(problem)
  # The polish, failing once: swapped into the namespace for this test.
  ns <- asNamespace("dorvemat")
  polish <- ns$polish_stage
  calls <- 0
  failing_once <- function(...) {
    calls <<- calls + 1
    if (calls == 1) stop("no solution from here")
    polish(...)
  }
  unlockBinding("polish_stage", ns)
  assign("polish_stage", failing_once, envir = ns)
  on.exit({
    assign("polish_stage", polish, envir = ns)
    lockBinding("polish_stage", ns)
  })
  fallback <- dorvemat:::solve_stage(problem)
  expect_identical(calls, 2)
  expect_gt(fallback$iterations, reference$iterations)
  expect_equal(fallback$beta, reference$beta, tolerance = 1e-10)
  expect_lt(fallback$kkt, 1e-8 * problem$kkt_scale)
})
