# The proximal Newton steps of the randomized Cox lasso taken in one native
# call against the same steps taken in R (solve_stage() without the family's
# native member), on every form of the partial likelihood.

skip_if_not_installed("survival")

# The randomized Cox problem as the fit's stages build it, for a family with
# the given ties and strata.
cox_stage_problem <- function(X, y, lambda, ties = "efron", strata = NULL, weights = NULL, offset = NULL,
                              lower = -Inf, upper = Inf, alpha = 1, seed = 2) {
  p <- ncol(X)
  family <- dorvemat:::cox_family(NULL, ties, strata)
  checked <- family$check_y(y, nrow(X), weights)
  units <- family$units(X, checked$y, TRUE, paste0("x", seq_len(p)), checked$weights, offset)
  settings <- list(family = family, lambda = lambda, alpha = alpha, kappa = 1, tau = NULL,
                   penalty_factor = rep(1, p), lower = rep_len(lower, p), upper = rep_len(upper, p), ridge = 1e-6)
  set.seed(seed)
  randomization <- dorvemat:::randomize_stage(units, settings, 1)
  dorvemat:::randomized_problem(units, settings, randomization)
}

test_that("the native proximal Newton steps reach the R steps' solution for ties, strata, entry times and boxes", {
  set.seed(1)
  n <- 240
  p <- 30
  X <- matrix(stats::rnorm(n * p), n, p)
  eta <- drop(X[, 1:4] %*% c(0.9, -0.7, 0.5, 0.4))
  event <- stats::rexp(n, exp(eta))
  censor <- stats::rexp(n, 0.3)
  status <- as.numeric(event <= censor)
  tied <- ceiling(pmin(event, censor) * 4) / 4
  start <- stats::runif(n, 0, 0.5) * tied
  groups <- rep(1:3, length.out = n)
  v <- stats::runif(n, 0.5, 2)
  cases <- list(
    breslow = list(y = cbind(time = pmin(event, censor), status = status), ties = "breslow"),
    efron_ties_weights = list(y = cbind(time = tied, status = status), weights = v),
    strata_offset = list(y = survival::Surv(tied, status), strata = groups, offset = 0.3 * X[, 5],
                         ties = "breslow"),
    counting_strata = list(y = survival::Surv(start, tied, status), strata = groups),
    box_enet = list(y = cbind(time = tied, status = status), lower = -0.2, upper = 0.3, alpha = 0.6)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    problem <- cox_stage_problem(X, case$y, 0.04, ties = if (is.null(case$ties)) "efron" else case$ties,
                                 strata = case$strata, weights = case$weights, offset = case$offset,
                                 lower = if (is.null(case$lower)) -Inf else case$lower,
                                 upper = if (is.null(case$upper)) Inf else case$upper,
                                 alpha = if (is.null(case$alpha)) 1 else case$alpha)
    in_r <- problem
    in_r$family$proximal_newton <- NULL
    reference <- dorvemat:::solve_stage(in_r)
    native <- dorvemat:::solve_stage(problem)
    expect_gte(length(reference$status$E), 2)
    if (name == "box_enet") expect_gt(length(c(reference$status$lower, reference$status$upper)), 0)
    expect_identical(native$status, reference$status, label = name)
    expect_equal(native$beta, reference$beta, tolerance = 1e-9, label = name)
    expect_equal(native$gradient, reference$gradient, tolerance = 1e-9, label = name)
    # The native steps hand over to the polish sooner.
    expect_lte(native$iterations, reference$iterations, label = name)
    expect_lt(native$kkt, 1e-8 * problem$kkt_scale)
  }
})

test_that("steps the native inner solver cannot take are all taken in R", {
  set.seed(5)
  X <- matrix(stats::rnorm(120 * 8), 120, 8)
  y <- cbind(time = stats::rexp(120, exp(X[, 1])), status = stats::rbinom(120, 1, 0.8))
  problem <- cox_stage_problem(X, y, 0.03)
  in_r <- problem
  in_r$family$proximal_newton <- NULL
  reference <- dorvemat:::solve_stage(in_r)
  calls <- 0
  problem$family$proximal_newton <- function(...) {
    calls <<- calls + 1
    list(inner_failed = TRUE)
  }
  fallback <- dorvemat:::solve_stage(problem)
  expect_identical(calls, 1)
  expect_identical(fallback$iterations, reference$iterations)
  expect_equal(fallback$beta, reference$beta, tolerance = 1e-12)
  # Derivatives that left the range of doubles end in the family's refusal.
  problem$family$proximal_newton <- function(...) {
    list(beta = numeric(8), eta = rep(NaN, 120), kkt = NaN, iterations = 1L, first = FALSE, early = FALSE,
         inner_failed = FALSE)
  }
  expect_error(dorvemat:::solve_stage(problem), "no usable solution")
})

test_that("the native proximal Newton steps refuse bad input by name", {
  set.seed(4)
  X <- matrix(stats::rnorm(40 * 5), 40, 5)
  y <- cbind(time = stats::rexp(40), status = stats::rbinom(40, 1, 0.7))
  problem <- cox_stage_problem(X, y, 0.05)
  sets <- dorvemat:::cox_risk_sets_of(problem$y, problem$weights)
  other <- dorvemat:::cox_risk_sets(y[1:30, "time"], y[1:30, "status"], 1)
  steps <- function(...) {
    args <- utils::modifyList(list(design = problem$design, risk_sets = sets, offset = 0, omega = problem$omega,
                                   pen = problem$pen, eps = problem$eps, lower = -Inf, upper = Inf,
                                   null_score = problem$null_score, kkt_scale = problem$kkt_scale,
                                   start = numeric(5)), list(...))
    do.call(dorvemat:::cox_proximal_newton, args)
  }
  expect_lte(steps()$kkt, 1e-3 * problem$kkt_scale)
  expect_error(steps(design = X), "expected an object of class Rcpp_DesignCpp")
  expect_error(steps(risk_sets = problem$design), "expected an object of class Rcpp_CoxRiskSets")
  expect_error(steps(risk_sets = other), "risk_sets must be of design\\$rows\\(\\) = 40 observations, not 30")
  expect_error(steps(offset = numeric(3)), "offset must have length 1 or design\\$rows\\(\\) = 40")
  expect_error(steps(omega = numeric(4)), "omega must have length design\\$cols\\(\\) = 5, not 4")
  expect_error(steps(pen = -1), "pen must be .* entry 1 is not")
  expect_error(steps(eps = c(1, 1, NA, 1, 1)), "eps must not contain missing")
  expect_error(steps(upper = -1), "upper must be .* entry 1 is not")
  expect_error(steps(start = c(1, 0, 0, 0, 0), upper = 0.5), "start must lie within lower and upper; entry 1")
  expect_error(steps(kkt_scale = 0), "kkt_scale must be > 0")
  expect_error(steps(max_newton = 0.5), "max_newton must be a whole number")
  expect_error(steps(null_score = "a"), "null_score must be a numeric vector")
})

test_that("the risk sets' evaluations without an operator handle are the operator's", {
  set.seed(6)
  n <- 30
  time <- sample(1:6, n, TRUE)
  start <- time - sample(1:3, n, TRUE) - 0.5
  status <- stats::rbinom(n, 1, 0.7)
  sets <- dorvemat:::cox_risk_sets(time, status, stats::runif(n, 0.5, 2), start = start,
                                   strata = rep(1:2, length.out = n), ties = "efron")
  eta <- stats::rnorm(n)
  X <- matrix(stats::rnorm(n * 3), n)
  full <- sets$likelihood(eta)
  expect_equal(sets$derivatives(eta), full[c("value", "gradient", "diagonal")], tolerance = 1e-14)
  expect_equal(sets$hessian_block(eta, X), dorvemat:::operator_multiply_block(full$hessian, X), tolerance = 1e-14)
  expect_error(sets$hessian_block(eta, X[-1, ]), "X must have length the number of observations = 30, not 29")
  expect_error(sets$hessian_block(eta, 1:30), "X must be a numeric matrix")
  expect_error(sets$derivatives(eta[-1]), "eta must have length")
})
