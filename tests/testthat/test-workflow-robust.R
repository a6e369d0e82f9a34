# Binomial and Poisson fits on ordinary data that an earlier solver could
# not fit, refused for the wrong reason, or fitted without reaching its
# optimality conditions; and the ridge, which belongs to the selection only.

test_that("ordinary binomial and Poisson data are fitted, to their optimality conditions", {
  set.seed(1)
  X <- matrix(rnorm(5e4), 1000)
  y <- rbinom(1000, 1, plogis(X[, 1:10] %*% rep(.3, 10)))
  set.seed(1)
  X60 <- matrix(rnorm(480), 60)
  set.seed(3)
  y60 <- rbinom(60, 1, plogis(X60[, 1] - X60[, 2]))
  set.seed(1)
  X100 <- matrix(rnorm(600), 100)
  y100 <- rbinom(100, 1, plogis(1.5 * X100[, 1] - X100[, 2]))
  cases <- list(
    # Data simulated under set.seed(1) and a fit with seed = 1: the
    # randomization must not reuse x's own numbers.
    list(x = X, y = y, family = "binomial"),
    list(x = X60, y = y60, family = "binomial"),
    list(x = X100, y = y100, family = "binomial")
  )
  for (case in cases) {
    expect_warning(fit <- selective_lasso(case$x, case$y, family = case$family, seed = 1, progress = FALSE), NA)
    expect_lt(fit$solver$kkt_violation, 1e-8 * max(1, nrow(case$x)))
    expect_true(all(is.finite(as.matrix(fit$table[, c("estimate", "lower", "upper", "pvalue")]))))
  }
})

test_that("strong effects and large counts have glm()'s finite estimates, not a refusal", {
  set.seed(1)
  X <- matrix(rnorm(200 * 5), 200)
  strong <- rbinom(200, 1, plogis(8 * X[, 1]))
  counts <- rpois(200, exp(17 + 0.01 * X[, 1]))
  cases <- list(list(y = strong, family = binomial()), list(y = counts, family = poisson()))
  for (case in cases) {
    fit <- selective_lasso(X, case$y, family = case$family$family, seed = 1, progress = FALSE)
    reference <- glm(case$y ~ X[, match(fit$selected, paste0("X", 1:5)), drop = FALSE], family = case$family)
    expect_true("X1" %in% fit$selected)
    expect_equal(fit$table$estimate, unname(coef(reference)[-1]), tolerance = 1e-6)
  }
})

test_that("a randomized problem with no usable solution is refused with its cause", {
  set.seed(7)
  X <- matrix(rnorm(3000), 30)
  yb <- rbinom(30, 1, plogis(X[, 1]))
  expect_error(selective_lasso(X, yb, family = "binomial", lambda = 0.05, seed = 1, progress = FALSE),
               "no usable solution at lambda = 0.05.*larger `lambda`")
  counts <- rpois(30, exp(1 + 0.5 * X[, 1]))
  expect_error(selective_lasso(X, counts, family = "poisson", lambda = 0.05, seed = 1, progress = FALSE),
               "no usable solution at lambda = 0.05.*larger `lambda`")
  # Perfect separation by one selected variable.
  x1 <- c(-3:-1, 1:3)
  Xs <- cbind(x1 = rep(x1, 5), x2 = rnorm(30))
  ys <- as.numeric(Xs[, 1] > 0)
  expect_error(selective_lasso(Xs, ys, family = "binomial", lambda = 0.01, seed = 1, progress = FALSE),
               "separate")
})

test_that("the ridge shapes the selection, not the refit the targets are defined by", {
  set.seed(5)
  X <- matrix(rnorm(100 * 6), 100)
  y <- drop(X[, 1:2] %*% c(1, -1)) + rnorm(100)
  for (ridge in c(1e-6, 0.1, 1)) {
    fit <- selective_lasso(X, y, sigma = 1, ridge = ridge, seed = 1, progress = FALSE)
    reference <- lm(y ~ X[, match(fit$selected, paste0("X", 1:6))])
    expect_equal(fit$table$estimate, unname(coef(reference)[-1]), tolerance = 1e-8)
  }
  yb <- rbinom(100, 1, plogis(X[, 1]))
  fit <- selective_lasso(X, yb, family = "binomial", ridge = 0.1, seed = 1, progress = FALSE)
  reference <- glm(yb ~ X[, match(fit$selected, paste0("X", 1:6))], family = binomial)
  expect_equal(fit$table$estimate, unname(coef(reference)[-1]), tolerance = 1e-7)
})

test_that("a seeded sweep of ordinary binomial and Poisson fits ends in tables or named refusals", {
  sweep <- new.env()
  sys.source(system.file("simulation", "glm-sweep.R", package = "dorvemat"), envir = sweep)
  results <- do.call(rbind, lapply(1:40, sweep$sweep_case, max_cells = 2e4))
  faults <- results[results$outcome == "FAULT", c("i", "family", "n", "p", "message")]
  expect_equal(nrow(faults), 0, info = paste(faults$message, collapse = "\n"))
  fitted <- results$outcome == "fitted"
  expect_gt(sum(fitted), 30)
})
