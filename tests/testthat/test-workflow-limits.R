# The truncation limits computed for a whole grid of t from the three row
# products must agree with the row-by-row interval of get_interval.

limits_at <- function(e, slope, slack, t) {
  dorvemat:::truncation_limits(dorvemat:::event_lines(e, slope, slack), t)
}

test_that("vectorised limits agree with the row-by-row interval on every kind of row", {
  set.seed(3)
  t <- seq(-4, 4, length.out = 41)
  cases <- list(
    proportional = {
      g <- rnorm(30)
      list(e = 0.7 * g, slope = g, slack = abs(rnorm(30)) + 0.2)
    },
    general_slopes = list(e = rnorm(30), slope = rnorm(30), slack = rnorm(30, 2)),
    flat_rows_binding = list(e = c(1, -1, 1e-12, 0), slope = c(0.5, 0.5, 1, -0.3),
                             slack = c(3, 3, 0.5, 0.2)),
    nan_coefficient = list(e = c(NaN, 2, -2), slope = c(1, 1, 1), slack = c(-5, 4, 4)),
    one_sided = list(e = c(2, 3), slope = c(1, -1), slack = c(4, 1)),
    no_rows = list(e = numeric(0), slope = numeric(0), slack = numeric(0))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    got <- limits_at(cs$e, cs$slope, cs$slack, t)
    want <- t(vapply(t, interval_by_rows, numeric(2), e = cs$e, slope = cs$slope, slack = cs$slack))
    expect_equal(unname(got), want, tolerance = 1e-12, label = name)
  }
})

test_that("crossing bounds and an infeasible flat row give NaN limits and zero weight", {
  # Upper bound 1 from the first row, lower bound 3 from the second.
  lim <- limits_at(c(1, -1), c(0, 0), c(1, -3), 0)
  expect_true(all(is.nan(lim)))
  lim <- limits_at(c(1, 0), c(0, 0), c(5, -1e-9), c(-1, 0, 1))
  expect_true(all(is.nan(lim)))
  lim <- limits_at(c(1, 0), c(0, 0), c(5, -1e-11), 0)
  expect_equal(unname(lim[1, ]), c(-Inf, 5))
})

test_that("the envelope is exact when many lines with different slopes cross inside the range", {
  set.seed(5)
  alpha <- rnorm(500)
  beta <- rnorm(500)
  t <- seq(-3, 3, length.out = 301)
  brute <- apply(outer(alpha, rep(1, 301)) - outer(beta, t), 2, min)
  expect_equal(dorvemat:::line_envelope(alpha, beta, t, "min"), brute)
  brute_max <- apply(outer(alpha, rep(1, 301)) - outer(beta, t), 2, max)
  expect_equal(dorvemat:::line_envelope(alpha, beta, t, "max"), brute_max)
})

test_that("a selection weight costs three operator products however many points it is evaluated at", {
  set.seed(4)
  M <- matrix(rnorm(40), 8, 5)
  calls <- 0
  counting_A <- list(multiply = function(v) {
    calls <<- calls + 1
    drop(M %*% v)
  })
  record <- list(gamma = rnorm(5), bar_gamma = rnorm(5), n_o = rnorm(5), bar_n_o = rnorm(5),
                 bar_s = 0.7)
  # Offsets that make the event hold at t = 0 with θ̄ = 0, so that it is not empty.
  b <- drop(M %*% (record$n_o + record$bar_n_o)) + abs(rnorm(8)) + 0.5
  weight <- dorvemat:::selection_weight(record, counting_A, b)
  w <- weight(seq(-3, 3, length.out = 2001))
  w <- weight(c(0, 1))
  expect_identical(calls, 3)
  # Against the definition: Φ(U/s̄) − Φ(L/s̄) with (L, U) from the row loop,
  # up to the constant factor that scales the largest weight to 1.
  e <- drop(M %*% record$bar_gamma)
  slope <- drop(M %*% record$gamma)
  slack <- b - drop(M %*% (record$n_o + record$bar_n_o))
  ts <- seq(-1, 1, by = 0.02)
  want <- vapply(ts, function(t) {
    lim <- interval_by_rows(t, e, slope, slack)
    if (anyNA(lim)) 0 else pnorm(lim[2] / 0.7) - pnorm(lim[1] / 0.7)
  }, numeric(1))
  expect_gt(sum(want > 0), 3)
  expect_equal(weight(ts), want / max(want), tolerance = 1e-12)
  expect_equal(dorvemat:::selection_log_probability(attr(weight, "lines"), 0.7, ts), log(want),
               tolerance = 1e-12)
})

test_that("the selection probability keeps its shape far in the tail", {
  # θ̄ ~ N(0, 1) must fall in [9 + 0.1 t, 9.2 + 0.1 t]: a probability near
  # 1e-19, which Φ(U) − Φ(L) rounds to zero; its logarithm from R's tail
  # functions is the reference.
  lines <- list(upper = list(alpha = 9.2, beta = -0.1), lower = list(alpha = 9, beta = -0.1),
                flat = list(alpha = numeric(0), beta = numeric(0)))
  t <- c(-3, 0, 3)
  want <- log(pnorm(9 + 0.1 * t, lower.tail = FALSE) - pnorm(9.2 + 0.1 * t, lower.tail = FALSE))
  expect_equal(dorvemat:::selection_log_probability(lines, 1, t), want, tolerance = 1e-10)
  w <- dorvemat:::weight_function(lines, 1)(t)
  expect_equal(w, exp(want - max(want)), tolerance = 1e-10)
  # Mirrored into the lower tail, the same numbers.
  mirror <- list(upper = list(alpha = -9, beta = 0.1), lower = list(alpha = -9.2, beta = 0.1),
                 flat = lines$flat)
  expect_equal(dorvemat:::selection_log_probability(mirror, 1, t), want, tolerance = 1e-10)
})
