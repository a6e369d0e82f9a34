# Exact law of a discrete exponential family, computed in R as the reference.
family_pdf <- function(t, w, theta) {
  eta <- theta * t + log(w / sum(w))
  p <- exp(eta - max(eta))
  p / sum(p)
}

# ------------------------------------------------------------ DiscreteFamily

test_that("the support is sorted with ties by weight, the weights normalised and ties split", {
  f <- new(DiscreteFamily, c(2, 1, 2), c(1, 1, 2), 0)
  expect_identical(f$pdf(0), c(0.25, 0.25, 0.5))
  expect_equal(f$cdf(0, 2, 0.5), 0.625)
  expect_equal(f$ccdf(0, 2, 0.5), 0.375)
  expect_equal(f$get_partition(), 1)
  # The same atoms in another input order give the same family.
  g <- new(DiscreteFamily, c(2, 2, 1), c(2, 1, 1), 0)
  expect_identical(g$pdf(0.7), f$pdf(0.7))
})

test_that("probabilities follow w exp(theta t) / Z and stay finite for large |theta t|", {
  t <- c(3, -1, 0.5, 2, 0.5, -2)
  w <- c(1, 2, 0.5, 3, 1, 0.25)
  f <- new(DiscreteFamily, t, w, 0)
  o <- order(t, w)
  for (theta in c(-3, 0, 0.4, 2, -800, 800)) {
    expect_equal(f$pdf(theta), family_pdf(t, w, theta)[o], tolerance = 1e-12, label = theta)
    expect_equal(sum(f$pdf(theta)), 1, label = theta)
  }
  for (theta in c(-3, 0.4, 2)) {
    f$set_theta(theta)
    expect_equal(f$get_partition(), sum(w / sum(w) * exp(theta * t)), tolerance = 1e-12, label = theta)
  }
})

test_that("on equally spaced supports every atom keeps its relative accuracy, down to the far tails", {
  # Grids as the selective laws use them (and an odd one), weights with a
  # Gaussian shape, a floor, zero weights and weights e^-700 below their
  # neighbours; natural parameters from 0 to beyond the range where the
  # exponentials can be factored, where they are computed one by one.
  grids <- list(10 * (2 * (0:999) - 999) / 999, seq(-3.7, 41.3, length.out = 257))
  for (t in grids) {
    n <- length(t)
    w <- exp(-0.5 * (t - mean(t))^2 / 4) * pmax(1e-16, plogis(3 * (t - t[n %/% 3])))
    w[c(5, 80, n - 3)] <- 0
    w[100:140] <- w[100:140] * exp(-700)
    f <- new(DiscreteFamily, t, w, 0)
    for (theta in c(0, 0.3, -2.5, 17, -60, 400, -3000)) {
      ref <- family_pdf(t, w, theta)
      p <- f$pdf(theta)
      live <- ref > 1e-290
      expect_identical(p[!live & ref == 0], ref[!live & ref == 0])
      expect_lt(max(abs(p[live] - ref[live]) / ref[live]), 1e-11, label = paste(n, theta))
      for (x in t[c(30, 250, n - 40)]) {
        tails <- c(f$cdf(theta, x, 1), f$ccdf(theta, x, 0))
        exact <- c(sum(ref[t <= x]), sum(ref[t > x]))
        expect_lt(max(abs(tails - exact) / pmax(exact, 1e-290)), 1e-11, label = paste(n, theta, x))
      }
    }
  }
})

test_that("cdf with tie weight 1 and ccdf with tie weight 0 add up to 1 at every x", {
  f <- new(DiscreteFamily, c(0, 1, 1, 2.5, 4), c(1, 3, 1, 2, 0.5), 0)
  for (theta in c(-1.5, 0, 0.8)) {
    p <- f$pdf(theta)
    for (x in c(-1, 0, 0.5, 1, 2.5, 3, 4, 10)) {
      expect_equal(f$cdf(theta, x, 1) + f$ccdf(theta, x, 0), 1, label = paste(theta, x))
      expect_equal(f$cdf(theta, x, 0.3), sum(p[c(0, 1, 1, 2.5, 4) < x]) + 0.3 * sum(p[c(0, 1, 1, 2.5, 4) == x]),
                   label = paste(theta, x))
    }
  }
})

test_that("every evaluating method moves the current theta and set_theta keeps it", {
  f <- new(DiscreteFamily, c(0, 1, 2), c(1, 1, 1), 0.5)
  expect_identical(f$get_theta(), 0.5)
  f$pdf(1.5)
  expect_identical(f$get_theta(), 1.5)
  f$cdf(-2, 1, 1)
  expect_identical(f$get_theta(), -2)
  f$ccdf(3, 1, 0)
  expect_identical(f$get_theta(), 3)
  z <- f$get_partition()
  expect_null(f$set_theta(3))
  expect_identical(f$get_partition(), z)
  f$set_theta(0)
  expect_equal(f$get_partition(), 1)
})

test_that("an equal-tailed interval is the bisections' roots and leaves theta where the second one ended", {
  # The bisections written out in R on the family's own cdf; the two searches
  # share their first evaluations, which must change neither the roots nor
  # the natural parameter the family is left at.
  bisect <- function(F, target, lo, hi, tol) {
    g_lo <- F(lo) - target
    last <- hi
    while (hi - lo > tol) {
      mid <- (lo + hi) * 0.5
      if (!(lo < mid && mid < hi)) break
      g <- F(mid) - target
      last <- mid
      if (g == 0) return(c(root = mid, last = mid))
      if (g_lo * g < 0) hi <- mid else {
        lo <- mid
        g_lo <- g
      }
    }
    c(root = (lo + hi) * 0.5, last = last)
  }
  cases <- list(list(t = 10 * (2 * (0:299) - 299) / 299, obs = 0.4, theta0 = 0),
                list(t = c(-1.5, -0.2, 0.1, 0.7, 2, 3.3), obs = 0.7, theta0 = -0.3))
  for (case in cases) {
    w <- exp(-0.5 * case$t^2) * (1 + plogis(case$t))
    f <- new(DiscreteFamily, case$t, w, case$theta0)
    p <- f$pdf(case$theta0)
    m <- sum(case$t * p)
    s <- sqrt(sum((case$t - m)^2 * p))
    F <- function(theta) f$cdf(theta, case$obs, 1)
    lower <- bisect(F, 0.95, m - 20 * s, m + 20 * s, 1e-6)
    upper <- bisect(F, 0.05, m - 20 * s, m + 20 * s, 1e-6)
    f$set_theta(case$theta0)
    expect_equal(f$equal_tailed_interval(case$obs, 0.1, 1e-6), unname(c(lower["root"], upper["root"])),
                 tolerance = 1e-12)
    expect_equal(f$get_theta(), unname(upper["last"]), tolerance = 1e-12)
  }
})

test_that("an empty family has zero partition and zero distribution functions", {
  f <- new(DiscreteFamily, numeric(0), numeric(0), 1)
  expect_identical(f$get_partition(), 0)
  expect_identical(f$pdf(2), numeric(0))
  expect_identical(f$cdf(0, 1, 1), 0)
  expect_identical(f$ccdf(0, 1, 1), 0)
})

test_that("support and weights of different lengths are refused", {
  expect_error(new(DiscreteFamily, c(1, 2), 1, 0), "sufficient_stat and weights must have the same size",
               fixed = TRUE)
})

test_that("NaN and NA support points give non-finite results, not a crash; such weights are refused", {
  t <- c(NaN, 3, NA, 1, 2, NaN, 0, NA, 5)
  expect_error(new(DiscreteFamily, t, rev(c(NA, 1, 2, NaN, 1, 1, 1, 1, 1)), 0),
               "weights must be finite and non-negative, got NaN at position 6", fixed = TRUE)
  f <- new(DiscreteFamily, t, c(1, 1, 2, 1, 1, 1, 1, 3, 1), 0)
  expect_length(f$pdf(1), length(t))
  expect_true(all(is.nan(f$pdf(1)) | is.na(f$pdf(1))))
  expect_length(f$equal_tailed_interval(1, 0.1, 1e-6), 2)
})

test_that("the moments E, Var and Cov equal direct sums over the law", {
  core <- core_harness()
  t <- c(-1, 0.3, 2, 2, 4.5)
  w <- c(2, 1, 0.5, 1, 0.25)
  h1 <- function(x) sin(x) + x
  h2 <- function(x) x^2
  for (theta in c(-0.7, 0, 1.2)) {
    p <- family_pdf(t, w, theta)
    m1 <- sum(h1(t) * p)
    m2 <- sum(h2(t) * p)
    got <- core$core_moments(t, w, theta, h1, h2)
    expect_equal(got$E, m1, tolerance = 1e-12)
    expect_equal(got$Var, sum((h1(t) - m1)^2 * p), tolerance = 1e-12)
    expect_equal(got$Cov, sum((h1(t) - m1) * (h2(t) - m2) * p), tolerance = 1e-12)
    expect_identical(got$theta, theta)
  }
  empty <- core$core_moments(numeric(0), numeric(0), 1, h1, h2)
  expect_identical(c(empty$E, empty$Var, empty$Cov), c(0, 0, 0))
})

# ---------------------------------------------------------------- bisection

test_that("bisection swaps reversed ends and without a sign change returns the closer end", {
  core <- core_harness()
  cases <- list(
    # lo, hi, target, expected
    list(2, 1, 2, sqrt(2)),        # ends given reversed: the root of x^2 = 2
    list(2, 3, 2, 2),              # no sign change, lower end closer
    list(-3, -1.5, 2, -1.5),       # no sign change, upper end closer (x^2 decreasing)
    list(-1, 1, 2, 1),             # no sign change, a tie: the upper end
    list(1, -1, 2, 1)              # the same tie with reversed ends
  )
  for (case in cases) {
    got <- core$core_bisect(function(x) x^2, case[[3]], case[[1]], case[[2]], 1e-12)
    expect_equal(got, case[[4]], tolerance = 1e-11, label = paste(case, collapse = " "))
  }
  # Without a sign change nothing is searched: only the two ends are evaluated.
  rec <- recording(function(x) x^2)
  core$core_bisect(rec$fn, 2, 2, 3, 1e-12)
  expect_identical(unlist(rec$calls()), c(2, 3))
})

test_that("bisection returns a midpoint that hits the target exactly at once", {
  core <- core_harness()
  rec <- recording(function(x) x)
  expect_identical(core$core_bisect(rec$fn, 0.5, 0, 1, 1e-12), 0.5)
  expect_identical(unlist(rec$calls()), c(0, 1, 0.5))
  # An end already at the target is a root: the lower one is returned as it
  # is (halving would drift away from it), the upper one is converged to.
  expect_identical(core$core_bisect(function(x) x, 0, 0, 1, 1e-10), 0)
  expect_near(core$core_bisect(function(x) x, 1, 0, 1, 1e-10), 1, 1e-10)
})

test_that("bisection ends for every tol, down to adjacent doubles", {
  core <- core_harness()
  for (tol in c(0, -1, -Inf, 1e-300, .Machine$double.xmin)) {
    got <- core$core_bisect(function(x) x^2, 2, 1, 2, tol)
    expect_lte(abs(got - sqrt(2)), 2 * .Machine$double.eps)
  }
  # A NaN tol makes no step: the midpoint of the bracket.
  expect_identical(core$core_bisect(function(x) x^2, 2, 1, 2, NaN), 1.5)
  # Infinite ends: a NaN midpoint ends the search instead of looping.
  expect_true(is.nan(core$core_bisect(function(x) x, 0, -Inf, Inf, 0)))
})

# ---------------------------------------------------- equal-tailed intervals

test_that("equal-tailed intervals keep the natural bracket's roots wherever it brackets them", {
  core <- core_harness()
  cases <- list(
    list(t = c(0, 1, 2, 3, 4, 5), w = c(1, 2, 3, 3, 2, 1), theta = 0, observed = 2, alpha = 0.1),
    list(t = seq(-3, 3, by = 0.5), w = dnorm(seq(-3, 3, by = 0.5)), theta = 0.2, observed = 0.5, alpha = 0.05),
    list(t = c(1, 2, 2, 7), w = c(1, 1, 3, 1), theta = -0.3, observed = 2, alpha = 0.2)
  )
  for (case in cases) {
    f <- new(DiscreteFamily, case$t, case$w, case$theta)
    got <- f$equal_tailed_interval(case$observed, case$alpha, 1e-8)
    ref <- core$core_natural_bracket_interval(case$t, case$w, case$theta, case$observed, case$alpha, 1e-8)
    expect_identical(got, ref)
    # Each end solves P_theta(T <= observed) = 1 - alpha/2, resp. alpha/2.
    g <- new(DiscreteFamily, case$t, case$w, 0)
    expect_equal(c(g$cdf(got[1], case$observed, 1), g$cdf(got[2], case$observed, 1)),
                 c(1 - case$alpha / 2, case$alpha / 2), tolerance = 1e-6)
  }
})

test_that("equal-tailed intervals find roots that lie outside the natural bracket", {
  # Support on a fine grid of small spread: sd(T) is small, the roots in theta
  # are large, far outside mean(T) +- 20 sd(T).
  t <- seq(4, 6, by = 0.01)
  f <- new(DiscreteFamily, t, dnorm(t, 5, 0.2), 0)
  got <- f$equal_tailed_interval(5, 0.1, 1e-8)
  expect_true(got[1] < 5 - 20 * 0.2)
  expect_equal(c(f$cdf(got[1], 5, 1), f$cdf(got[2], 5, 1)), c(0.95, 0.05), tolerance = 1e-6)
})

test_that("equal-tailed intervals of one-point, empty-below and exact-midpoint cases", {
  one <- new(DiscreteFamily, 3, 2, 1)
  expect_identical(one$equal_tailed_interval(3, 0.1, 1e-6), c(3, 3))
  expect_identical(one$equal_tailed_interval(-10, 0.1, 1e-6), c(3, 3))
  # Observed below the support: P(T <= observed) = 0 for every theta, so both
  # ends are the upper end of the natural bracket, mean + 20 sd.
  below <- new(DiscreteFamily, c(1, 2, 3), c(1, 1, 1), 0)
  expect_equal(below$equal_tailed_interval(0, 0.1, 1e-6), rep(2 + 20 * sqrt(2 / 3), 2))
  # alpha = 1 (a level-0 "interval") has no meaning and is refused.
  mid <- new(DiscreteFamily, c(-1, 1), c(1, 1), 0)
  expect_error(mid$equal_tailed_interval(-1, 1, 1e-6), "alpha must lie strictly between 0 and 1, got 1", fixed = TRUE)
})

test_that("equal-tailed intervals end for tol 0, negative and below the spacing of doubles", {
  res <- callr::r(function() {
    f <- new(dorvemat::DiscreteFamily, c(0, 1, 2, 5), c(1, 2, 3, 1), 0.3)
    lapply(c(0, -1, -Inf, 1e-300), function(tol) f$equal_tailed_interval(1, 0.1, tol))
  }, timeout = 120)
  f <- new(DiscreteFamily, c(0, 1, 2, 5), c(1, 2, 3, 1), 0.3)
  ref <- f$equal_tailed_interval(1, 0.1, 1e-12)
  for (r in res) expect_equal(r, ref, tolerance = 1e-10)
})

# ---------------------------------------------------- WeightedGaussianFamily

test_that("without weight functions p-values follow the Gaussian closed form", {
  cases <- expand.grid(null = c(-0.5, 0, 0.7), center = c(NA, 0.2), stringsAsFactors = FALSE)
  observed <- 0.3
  sigma <- 0.5
  fam <- new(WeightedGaussianFamily, observed, sigma, list(), 8, 16001L)
  for (i in seq_len(nrow(cases))) {
    null <- cases$null[i]
    center <- cases$center[i]
    less <- pnorm((observed - null) / sigma)
    label <- paste(null, center)
    expect_near(fam$pvalue(null, "less", center), less, 1e-3, label = label)
    expect_near(fam$pvalue(null, "greater", center), 1 - less, 1e-3, label = label)
    expect_near(fam$pvalue(null, "twosided", center), 2 * min(less, 1 - less), 2e-3, label = label)
  }
})

test_that("twosided and greater p-values are derived from the less p-value", {
  fam <- new(WeightedGaussianFamily, 1.1, 1, list(function(t) plogis(3 * t)), 6, 501L)
  for (null in c(-1, 0.5, 2)) {
    less <- fam$pvalue(null, "less", NA)
    expect_equal(fam$pvalue(null, "twosided", NA), 2 * min(1 - less, less), tolerance = 1e-12)
    expect_equal(fam$pvalue(null, "greater", NA), 1 - less, tolerance = 1e-12)
  }
})

test_that("without weight functions intervals follow the Gaussian closed form, also far from the natural bracket", {
  cases <- list(
    # The natural bracket is mean(T) +- 20 sd(T) = [80, 120], the roots near -1.6 and 1.6.
    list(observed = 100, sigma = 1, level = 0.9),
    # The natural bracket [1, 9] holds only the upper root (near 8.2), not the lower (near -8.2).
    list(observed = 5, sigma = 0.2, level = 0.9),
    list(observed = -2, sigma = 3, level = 0.95)
  )
  for (case in cases) {
    fam <- new(WeightedGaussianFamily, case$observed, case$sigma, list(), 10, 2001L)
    z <- qnorm(1 - (1 - case$level) / 2)
    expect_near(fam$interval(NA, case$level), case$observed + c(-1, 1) * z * case$sigma,
                0.01 * case$sigma, label = case$observed)
  }
})

test_that("an indicator weight gives the truncated normal p-values and interval", {
  a <- 0
  observed <- 0.8
  sigma <- 1
  # P(T <= observed | T > a) = 1 - S(observed) / S(a) with S the upper tail,
  # taken on the log scale so that it stays accurate for mu far below a.
  truncated_cdf <- function(mu) {
    upper_tail <- function(x) pnorm((x - mu) / sigma, lower.tail = FALSE, log.p = TRUE)
    -expm1(upper_tail(observed) - upper_tail(a))
  }
  fam <- new(WeightedGaussianFamily, observed, sigma, list(function(t) as.numeric(t > a)), 8, 16001L)
  for (null in c(-1, 0, 1.5)) {
    expect_near(fam$pvalue(null, "less", NA), truncated_cdf(null), 1e-3, label = null)
  }
  lower <- uniroot(function(mu) truncated_cdf(mu) - 0.95, c(-20, observed), tol = 1e-10)$root
  upper <- uniroot(function(mu) truncated_cdf(mu) - 0.05, c(observed, 20), tol = 1e-10)$root
  expect_near(fam$interval(NA, 0.9), c(lower, upper), 2e-3)
})

test_that("zero and negative weights count as the floor 1e-16, never as a zero weight", {
  plain <- new(WeightedGaussianFamily, 0.4, 1, list(), 6, 301L)
  for (w in list(function(t) numeric(length(t)), function(t) -abs(t) - 1)) {
    floored <- new(WeightedGaussianFamily, 0.4, 1, list(w), 6, 301L)
    expect_equal(floored$pvalue(0, "less", NA), plain$pvalue(0, "less", NA), tolerance = 1e-12)
    expect_equal(floored$interval(NA, 0.8), plain$interval(NA, 0.8), tolerance = 1e-9)
  }
  nan <- new(WeightedGaussianFamily, 0.4, 1, list(function(t) rep(NaN, length(t))), 6, 301L)
  expect_true(is.nan(nan$pvalue(0, "less", NA)))
})

test_that("each call evaluates every weight function once on the equally spaced grid", {
  rec1 <- recording(function(t) rep(1, length(t)))
  rec2 <- recording(function(t) 1L + (t > 0))
  fam <- new(WeightedGaussianFamily, 1, 0.5, list(rec1$fn, rec2$fn), 4, 9L)
  fam$pvalue(0, "less", 0.25)
  fam$interval(NA, 0.9)
  expect_length(rec1$calls(), 2)
  expect_length(rec2$calls(), 2)
  expect_equal(rec1$calls()[[1]], seq(0.25 - 2, 0.25 + 2, length.out = 9))
  expect_equal(rec2$calls()[[2]], seq(1 - 2, 1 + 2, length.out = 9))
  expect_identical(rec1$calls(), rec2$calls())
})

test_that("a grid of one point is the upper end centre + width * sigma", {
  rec <- recording(function(t) rep(1, length(t)))
  fam <- new(WeightedGaussianFamily, 1, 2, list(rec$fn), 0.5, 1L)
  t1 <- 1 + 0.5 * 2
  # One atom carries no information on the mean: both ends sit at the atom's
  # natural parameter in standard units, width, that is centre + sigma * width.
  expect_identical(fam$interval(NA, 0.9), rep(t1, 2))
  expect_identical(rec$calls()[[1]], t1)
  # P(T <= observed) on the single atom t = centre + 1: 1 at or above, 0 below.
  expect_identical(fam$pvalue(0, "less", -1), 1)
  expect_identical(fam$pvalue(0, "less", 0), 1)
  expect_identical(fam$pvalue(0, "less", 0.5), 0)
})

test_that("sigma, width and n_grid out of range are refused with R errors", {
  cases <- list(
    list(sigma = 0, width = 5, n_grid = 11L, msg = "sigma must be positive and finite, got 0"),
    list(sigma = -1, width = 5, n_grid = 11L, msg = "sigma must be positive and finite, got -1"),
    list(sigma = Inf, width = 5, n_grid = 11L, msg = "sigma must be positive and finite"),
    list(sigma = NA, width = 5, n_grid = 11L, msg = "sigma must be positive and finite"),
    list(sigma = 1, width = -0.5, n_grid = 11L, msg = "width must be non-negative and finite, got -0.5"),
    list(sigma = 1, width = NaN, n_grid = 11L, msg = "width must be non-negative and finite"),
    list(sigma = 1, width = 5, n_grid = 0L, msg = "n_grid must be at least 1, got 0"),
    list(sigma = 1, width = 5, n_grid = -3L, msg = "n_grid must be at least 1, got -3"),
    list(sigma = 1, width = 5, n_grid = NA_integer_, msg = "n_grid must be at least 1")
  )
  for (case in cases) {
    expect_error(new(WeightedGaussianFamily, 0, case$sigma, list(), case$width, case$n_grid),
                 case$msg, fixed = TRUE)
  }
  expect_silent(new(WeightedGaussianFamily, 0, 1, list(), 0, 3L)$pvalue(0, "less", NA))
})

test_that("weight results of another length than the grid are refused, naming both", {
  for (len in c(0L, 10L, 12L, 100L)) {
    fam <- new(WeightedGaussianFamily, 0, 1, list(function(t) 1, function(t) rep(1, len)), 5, 11L)
    expect_error(fam$pvalue(0, "less", NA), "weight function 1 returned 1 values for a grid of 11 points",
                 fixed = TRUE)
    fam <- new(WeightedGaussianFamily, 0, 1, list(function(t) t^0, function(t) rep(1, len)), 5, 11L)
    expect_error(fam$interval(NA, 0.9),
                 sprintf("weight function 2 returned %d values for a grid of 11 points", len), fixed = TRUE)
  }
})

test_that("an R error in a weight function reaches the caller and leaves the family usable", {
  fail <- TRUE
  fam <- new(WeightedGaussianFamily, 0.5, 1, list(function(t) if (fail) stop("selection failed") else pnorm(t)),
             5, 101L)
  expect_error(fam$pvalue(0, "less", NA), "selection failed", fixed = TRUE)
  expect_error(fam$interval(NA, 0.9), "selection failed", fixed = TRUE)
  fail <- FALSE
  expect_true(is.finite(fam$pvalue(0, "less", NA)))
  expect_length(fam$interval(NA, 0.9), 2)
  # A value that cannot be coerced to double is an R error too.
  bad <- new(WeightedGaussianFamily, 0.5, 1, list(function(t) letters[seq_along(t)]), 5, 11L)
  expect_error(bad$pvalue(0, "less", NA), "Not compatible with requested type", fixed = TRUE)
})

test_that("an unknown alternative is refused after the weight functions ran", {
  rec <- recording(function(t) rep(1, length(t)))
  fam <- new(WeightedGaussianFamily, 0, 1, list(rec$fn), 5, 11L)
  for (alt in c("Less", "two.sided", "two-sided", "")) {
    expect_error(fam$pvalue(0, alt, NA), "alternative should be one of ['twosided', 'greater', 'less']",
                 fixed = TRUE)
  }
  expect_length(rec$calls(), 4)
})

test_that("list elements that are not functions are refused by the factory", {
  expect_error(new(WeightedGaussianFamily, 0, 1, list(pnorm, 1), 5, 11L),
               "Cannot convert object to a function: [type=double; target=CLOSXP, SPECIALSXP, or BUILTINSXP].",
               fixed = TRUE)
  expect_error(new(WeightedGaussianFamily, 0, 1, list("pnorm"), 5, 11L), "type=character", fixed = TRUE)
  # Builtins are functions too.
  expect_equal(new(WeightedGaussianFamily, 0, 1, list(abs), 5, 11L)$pvalue(0, "less", NA),
               new(WeightedGaussianFamily, 0, 1, list(function(t) abs(t)), 5, 11L)$pvalue(0, "less", NA))
})

test_that("weight functions stay alive as long as the family", {
  fam <- local({
    scale <- 2
    new(WeightedGaussianFamily, 0.5, 1, list(function(t) pnorm(scale * t)), 5, 101L)
  })
  p <- fam$pvalue(0, "less", NA)
  gc()
  expect_identical(fam$pvalue(0, "less", NA), p)
})

# ------------------------------------------------- units, ranges and refusals

test_that("p-values and intervals are equivariant under the units of T, from 1e-200 to 1e200", {
  # The same selection problem in units of `s`: T = s * T1, sigma = s, the
  # weight a function of t / s. Every answer must be s times the answer in
  # units of 1 (p-values unchanged), to the bisection's relative width.
  problem <- function(s) {
    new(WeightedGaussianFamily, 1.1 * s, s, list(function(t) pnorm((t / s - 0.5) / 0.7)), 8, 801L)
  }
  unit <- problem(1)
  ref_interval <- unit$interval(NA, 0.9)
  ref_centred <- unit$interval(0.2, 0.8)
  ref_p <- vapply(c("less", "greater", "twosided"), function(a) unit$pvalue(0.3, a, NA), 0)
  for (s in c(1e-200, 1e-100, 1e-16, 1e-8, 1e-4, 1e4, 1e8, 1e16, 1e100, 1e200)) {
    fam <- problem(s)
    expect_equal(fam$interval(NA, 0.9) / s, ref_interval, tolerance = 1e-6, label = paste("interval at", s))
    expect_equal(fam$interval(0.2 * s, 0.8) / s, ref_centred, tolerance = 1e-6, label = paste("centred at", s))
    p <- vapply(c("less", "greater", "twosided"), function(a) fam$pvalue(0.3 * s, a, NA), 0)
    expect_equal(p, ref_p, tolerance = 1e-9, label = paste("p-values at", s))
  }
  # Without selection the interval is the Gaussian one in any units.
  for (s in c(1e-7, 1, 1e7)) {
    expect_near(new(WeightedGaussianFamily, 0, s, list(), 10, 2001L)$interval(NA, 0.9) / s,
                qnorm(0.95) * c(-1, 1), 0.01)
  }
})

test_that("p-values lie in [0, 1] and the two-sided one is twice the smaller tail", {
  fam <- new(WeightedGaussianFamily, 1.1, 1, list(function(t) plogis(3 * t)), 10, 2001L)
  for (null in c(-40, -12, -5, -1, 0, 1.1, 3, 8, 12, 40)) {
    p <- vapply(c("less", "greater", "twosided"), function(a) fam$pvalue(null, a, NA), 0)
    expect_true(all(p >= 0 & p <= 1), label = paste("p-values at", null))
    expect_equal(p[["twosided"]], min(1, 2 * min(p[["less"]], p[["greater"]])), tolerance = 1e-12)
  }
})

test_that("an observed value, null value, centre or level without meaning is refused by name", {
  expect_error(new(WeightedGaussianFamily, NaN, 1, list(), 10, 201L), "observed must be finite, got NaN", fixed = TRUE)
  expect_error(new(WeightedGaussianFamily, NA, 1, list(), 10, 201L), "observed must be finite", fixed = TRUE)
  expect_error(new(WeightedGaussianFamily, -Inf, 1, list(), 10, 201L), "observed must be finite, got -Inf", fixed = TRUE)
  fam <- new(WeightedGaussianFamily, 0.5, 1, list(), 10, 201L)
  for (level in c(0, 1, -0.1, 1.5, NaN)) {
    expect_error(fam$interval(NA, level), "level must lie strictly between 0 and 1", fixed = TRUE)
  }
  expect_error(fam$pvalue(NaN, "less", NA), "null_value must be finite, got NaN", fixed = TRUE)
  expect_error(fam$pvalue(0, "less", Inf), "center must be finite or NA, got Inf", fixed = TRUE)
  expect_error(fam$interval(-Inf, 0.9), "center must be finite or NA, got -Inf", fixed = TRUE)
  df <- new(DiscreteFamily, c(0, 1, 2), c(1, 2, 1), 0)
  for (alpha in c(0, 1, 2, NaN)) {
    expect_error(df$equal_tailed_interval(1, alpha, 1e-6), "alpha must lie strictly between 0 and 1", fixed = TRUE)
  }
  expect_error(df$equal_tailed_interval(NaN, 0.1, 1e-6), "observed must be a number, got NaN", fixed = TRUE)
  # A distribution function at NaN is NaN, not a probability of 0 or 1.
  expect_identical(df$cdf(0, NaN, 1), NaN)
  expect_identical(df$ccdf(0, NaN, 0), NaN)
})

test_that("weights that describe no law are refused by name", {
  cases <- list(
    list(w = c(0, 0, 0), msg = "weights must not all be zero"),
    list(w = c(1, -1, 1), msg = "weights must be finite and non-negative, got -1 at position 2"),
    list(w = c(1, 1, -2), msg = "weights must be finite and non-negative, got -2 at position 3"),
    list(w = c(NaN, 1, 1), msg = "weights must be finite and non-negative, got NaN at position 1"),
    list(w = c(1, Inf, 1), msg = "weights must be finite and non-negative, got Inf at position 2"),
    list(w = c(1e308, 1e308, 1), msg = "weights must have a finite sum")
  )
  for (case in cases) {
    expect_error(new(DiscreteFamily, c(1, 2, 3), case$w, 0), case$msg, fixed = TRUE)
  }
  # Some zero weights are a law: those atoms have probability 0.
  expect_identical(new(DiscreteFamily, c(1, 2, 3), c(1, 0, 1), 0)$pdf(0), c(0.5, 0, 0.5))
})

test_that("the law at an extreme natural parameter is a distribution, the limit point mass", {
  cases <- list(
    list(t = c(1, 2, 3), w = c(1, 1, 1), theta = 1e308, mass = 3),
    list(t = c(1, 2, 3), w = c(1, 1, 1), theta = -1e308, mass = 1),
    list(t = c(1, 2, 3), w = c(1, 1, 0), theta = Inf, mass = 2),
    list(t = c(-2, -3), w = c(1, 1), theta = 1e308, mass = -2),
    list(t = c(-2, -3, 5), w = c(1, 1, 1), theta = -Inf, mass = -3),
    list(t = c(0.5, 1e300, 2e300), w = c(1, 1, 1), theta = 1e10, mass = 2e300)
  )
  for (case in cases) {
    fam <- new(DiscreteFamily, case$t, case$w, 0)
    p <- fam$pdf(case$theta)
    expect_identical(p, as.numeric(sort(case$t) == case$mass), label = paste(case$theta, toString(case$t)))
    expect_identical(fam$cdf(case$theta, case$mass, 1) - fam$cdf(case$theta, case$mass, 0), 1)
  }
  # Below overflow the law is the log-sum-exp one computed in R.
  t <- c(-1, 0, 2, 2.5)
  w <- c(1, 3, 2, 1)
  theta <- 300
  eta <- theta * t + log(w / sum(w))
  expect_equal(new(DiscreteFamily, t, w, 0)$pdf(theta), exp(eta - max(eta)) / sum(exp(eta - max(eta))),
               tolerance = 1e-12)
})

test_that("a weight function that returns NaN gives NaN answers, not a significant p-value", {
  fam <- new(WeightedGaussianFamily, 0.4, 1, list(function(t) ifelse(t > 1, NaN, 1)), 6, 301L)
  for (a in c("less", "greater", "twosided")) expect_identical(fam$pvalue(0, a, NA), NaN)
  expect_identical(fam$interval(NA, 0.9), c(NaN, NaN))
  expect_error(fam$pvalue(0, "both", NA), "alternative should be one of", fixed = TRUE)
})
