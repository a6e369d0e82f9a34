# The lines of an event, built from the three row products, must give the
# row-by-row interval of get_interval at every t; the native selection weight
# must be the probability of that interval.

limits_at <- function(e, slope, slack, t) {
  line_limits(dorvemat:::event_lines(e, slope, slack), t)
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
    lines <- dorvemat:::event_lines(cs$e, cs$slope, cs$slack)
    expect_equal(dorvemat:::selection_log_probability(lines, 0.8, t), limits_log_probability(lines, 0.8, t),
                 tolerance = 1e-12, label = name)
  }
})

test_that("crossing bounds and an infeasible flat row give zero weight", {
  log_weight <- function(e, slope, slack, t) {
    dorvemat:::selection_log_probability(dorvemat:::event_lines(e, slope, slack), 1, t)
  }
  # Upper bound 1 from the first row, lower bound 3 from the second.
  expect_identical(log_weight(c(1, -1), c(0, 0), c(1, -3), 0), -Inf)
  expect_identical(log_weight(c(1, 0), c(0, 0), c(5, -1e-9), c(-1, 0, 1)), rep(-Inf, 3))
  # A flat row violated by less than the tolerance leaves the event (−∞, 5).
  expect_equal(log_weight(c(1, 0), c(0, 0), c(5, -1e-11), 0), pnorm(5, log.p = TRUE))
})

test_that("the native weight takes the exact envelope of many lines crossing inside the range", {
  set.seed(5)
  none <- list(alpha = numeric(0), beta = numeric(0))
  lines <- list(upper = list(alpha = rnorm(40, 3), beta = rnorm(40, sd = 0.5)),
                lower = list(alpha = rnorm(30, -3), beta = rnorm(30, sd = 0.5)), flat = none)
  t <- seq(-3, 3, length.out = 301)
  brute_upper <- apply(outer(lines$upper$alpha, rep(1, 301)) - outer(lines$upper$beta, t), 2, min)
  brute_lower <- apply(outer(lines$lower$alpha, rep(1, 301)) - outer(lines$lower$beta, t), 2, max)
  want <- rep(-Inf, length(t))
  open <- brute_lower < brute_upper
  want[open] <- log(pnorm(brute_upper[open]) - pnorm(brute_lower[open]))
  expect_gt(sum(is.finite(want)), 100)
  expect_equal(dorvemat:::selection_log_probability(lines, 1, t), want, tolerance = 1e-12)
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
  lines <- dorvemat:::selection_lines(list(record), counting_A, b)[[1]]
  expect_identical(calls, 3)
  # Against the definition: Φ(U/s̄) − Φ(L/s̄) with (L, U) from the row loop.
  e <- drop(M %*% record$bar_gamma)
  slope <- drop(M %*% record$gamma)
  slack <- b - drop(M %*% (record$n_o + record$bar_n_o))
  ts <- seq(-1, 1, by = 0.02)
  want <- vapply(ts, function(t) {
    lim <- interval_by_rows(t, e, slope, slack)
    if (anyNA(lim)) 0 else pnorm(lim[2] / 0.7) - pnorm(lim[1] / 0.7)
  }, numeric(1))
  expect_gt(sum(want > 0), 3)
  expect_equal(dorvemat:::selection_log_probability(lines, 0.7, ts), log(want), tolerance = 1e-12)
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
  # Mirrored into the lower tail, the same numbers.
  mirror <- list(upper = list(alpha = -9, beta = 0.1), lower = list(alpha = -9.2, beta = 0.1),
                 flat = lines$flat)
  expect_equal(dorvemat:::selection_log_probability(mirror, 1, t), want, tolerance = 1e-10)
})

test_that("log Φ is accurate from far in the lower tail to far in the upper tail", {
  # One upper line at x and no lower one: the weight is Φ(x).
  none <- list(alpha = numeric(0), beta = numeric(0))
  x <- c(-1e5, -500, -40, -30.5, -29.5, -12, -1, 0, 0.5, 3, 9, 20, 40)
  got <- vapply(x, function(a) {
    dorvemat:::selection_log_probability(list(upper = list(alpha = a, beta = 0), lower = none, flat = none), 1, 0)
  }, numeric(1))
  expect_equal(got, pnorm(x, log.p = TRUE), tolerance = 1e-13)
  expect_error(dorvemat:::selection_log_probability(list(upper = none, lower = none), 1, 0), "no element 'flat'")
  expect_error(dorvemat:::selection_log_probability(list(upper = list(alpha = 1, beta = 1:2), lower = none,
                                                         flat = none), 1, 0), "differ in length")
  expect_error(dorvemat:::selection_log_probability(list(upper = none, lower = none, flat = none), 0, 0),
               "bar_s must be positive")
})

test_that("an event empty at every point has no law, and a missing value no probability", {
  none <- list(alpha = numeric(0), beta = numeric(0))
  law <- function(lines) list(estimate = 1, sd = 1, bar_s = 1, lines = lines)
  open <- list(upper = list(alpha = 2, beta = 0), lower = none, flat = none)
  # The upper limit below the lower one for every t, crossing lines whose
  # envelopes never meet, and a flat row violated everywhere: each event is
  # empty, so the law given it is undefined, not the unconditional one.
  empty <- list(
    constant = list(upper = list(alpha = -5, beta = 0), lower = list(alpha = 5, beta = 0), flat = none),
    parallel = list(upper = list(alpha = -1, beta = 0.5), lower = list(alpha = 1, beta = 0.5), flat = none),
    flat = list(upper = none, lower = none, flat = list(alpha = -1, beta = 0))
  )
  got <- dorvemat:::selective_laws(c(list(law(open)), lapply(empty, law)), 0.9, 10, 1000)
  expect_true(all(is.finite(got[1, ])))
  expect_true(all(is.nan(got[-1, ])))
  # An event open on part of the grid keeps its law.
  half <- list(upper = list(alpha = 0, beta = -1), lower = none, flat = none)
  expect_true(all(is.finite(dorvemat:::selective_laws(list(law(half)), 0.9, 10, 1000))))

  # log P(θ̄ < 2 − 0.5·t) at t = NaN is NaN; at t = ±∞ the limits 0 and −∞,
  # and a line of slope 0 keeps its offset there.
  sloped <- list(upper = list(alpha = 2, beta = 0.5), lower = none, flat = none)
  expect_identical(dorvemat:::selection_log_probability(sloped, 1, c(NaN, NA, Inf, -Inf)), c(NaN, NaN, -Inf, 0))
  expect_equal(dorvemat:::selection_log_probability(open, 1, c(-Inf, Inf)), rep(pnorm(2, log.p = TRUE), 2))
})

test_that("the laws' grid is refused by name beyond its bounds, before any work", {
  none <- list(alpha = numeric(0), beta = numeric(0))
  laws <- list(list(estimate = 1, sd = 1, bar_s = 1, lines = list(upper = none, lower = none, flat = none)))
  cases <- list(
    list(1e8, 10, "n_grid must be a whole number from 2 to 1000000, not 100000000"),
    list(.Machine$integer.max, 10, "n_grid must be a whole number from 2 to 1000000, not 2147483647"),
    list(1, 10, "n_grid must be a whole number from 2"),
    list(100.5, 10, "n_grid must be a whole number from 2"),
    list(NA_real_, 10, "n_grid must not be missing or infinite"),
    list(NA, 10, "n_grid must be a single number, not logical"),
    list(c(100, 200), 10, "n_grid must be a single number"),
    list("100", 10, "n_grid must be a single number"),
    list(1000, 0, "width must be positive and at most 100"),
    list(1000, NaN, "width must be positive and at most 100"),
    list(1000, 1e300, "width must be positive and at most 100")
  )
  for (cs in cases) {
    expect_error(dorvemat:::selective_laws(laws, 0.9, cs[[2]], cs[[1]]), cs[[3]], label = cs[[3]])
  }
})
