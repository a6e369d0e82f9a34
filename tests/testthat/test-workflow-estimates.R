# The adjusted estimates of one law, from the native call that infers every
# law of a fit.
law_estimates <- function(law, level = 0.95) {
  as.list(dorvemat:::law_inference(list(law), level)[1, c("mle", "mle_se", "median_unbiased")])
}
law_interval <- function(law, level) unname(dorvemat:::law_inference(list(law), level)[1, c("lower", "upper")])

# A selective law whose weight is the probability that T − V exceeds `cut`,
# V ~ N(0, smooth²) independent of T: the row bound θ̄ ≤ t − cut with
# θ̄ ~ N(0, smooth²). A tiny `smooth` makes it the indicator of T > cut.
cut_law <- function(estimate, sd, cut, smooth, width = 10, n_grid = 1000) {
  none <- list(alpha = numeric(0), beta = numeric(0))
  list(estimate = estimate, sd = sd,
       lines = list(upper = list(alpha = -cut, beta = -1), lower = none, flat = none),
       bar_s = smooth, width = width, n_grid = n_grid)
}

# The same law in other units: t → k·t + d. A row bound α − β·t on θ̄ becomes
# k·α + β·d − β·t' on k·θ̄.
transform_law <- function(law, k, d = 0) {
  move <- function(l) list(alpha = k * l$alpha + l$beta * d, beta = l$beta)
  law$estimate <- k * law$estimate + d
  law$sd <- k * law$sd
  law$bar_s <- k * law$bar_s
  law$lines <- lapply(law$lines, move)
  law
}

# log(φ(a) / (1 − Φ(a))), the inverse Mills ratio, without underflow.
log_mills <- function(a) dnorm(a, log = TRUE) - pnorm(a, lower.tail = FALSE, log.p = TRUE)

# Closed forms given T − V > cut. With τ² = sd² + smooth², U = T − V is
# N(θ, τ²) and E[T | U > c] = θ + (sd²/τ)·φ(a)/(1 − Φ(a)), a = (c − θ)/τ.
# The upper tail P(T > t | U > c) is a one-dimensional integral, computed by
# integrate(); for the indicator it is (1 − Φ((t − θ)/sd))/(1 − Φ((c − θ)/sd)).
closed_mle <- function(obs, sd, cut, smooth) {
  tau <- sqrt(sd^2 + smooth^2)
  f <- function(theta) theta + sd^2 / tau * exp(log_mills((cut - theta) / tau)) - obs
  uniroot(f, c(cut - 60 * tau, obs + 10 * tau), tol = 1e-12)$root
}
closed_median <- function(obs, sd, cut, smooth) {
  tau <- sqrt(sd^2 + smooth^2)
  tail <- if (smooth == 0) {
    function(theta) exp(pnorm((obs - theta) / sd, lower.tail = FALSE, log.p = TRUE) -
                          pnorm((cut - theta) / sd, lower.tail = FALSE, log.p = TRUE))
  } else {
    function(theta) {
      dens <- function(x) dnorm(x, theta, sd) * pnorm((x - cut) / smooth)
      integrate(dens, obs, Inf, rel.tol = 1e-12)$value / pnorm((cut - theta) / tau, lower.tail = FALSE)
    }
  }
  uniroot(function(theta) tail(theta) - 0.5, c(cut - 20 * tau, obs + 10 * tau), tol = 1e-12)$root
}

test_that("the adjusted estimates of a truncated Gaussian match the closed forms", {
  width <- 10
  # (observed − cut)/sd is a whole number of grid steps, so that the cut lies
  # midway between two grid points, where the grid sums are the midpoint
  # rule: the error falls with the square of the spacing.
  cases <- expand.grid(gap = c(0.3, 1, 3), smooth = c(0, 0.5), sd = c(0.2, 3), n_grid = c(1000, 4000))
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], {
      h <- 2 * width / (n_grid - 1)
      tol <- 1.5e-3 * (1000 / n_grid)^2 * sd
      obs <- 1.7
      cut <- obs - round(gap / h) * h * sd
      law <- cut_law(obs, sd, cut, if (smooth == 0) 1e-12 * sd else smooth * sd, width, n_grid)
      est <- law_estimates(law)
      label <- sprintf("gap %g, smooth %g, sd %g, %d points", gap, smooth, sd, n_grid)
      expect_lt(abs(est$mle - closed_mle(obs, sd, cut, smooth * sd)), tol, label = label)
      expect_lt(abs(est$median_unbiased - closed_median(obs, sd, cut, smooth * sd)), tol, label = label)
      # Selection pulls the estimates down, the more so the closer the
      # observation lies to the cut.
      expect_lt(est$mle, obs)
      expect_lt(est$median_unbiased, obs)
      # Conditioning on T > cut loses information: the standard error exceeds sd.
      expect_gt(est$mle_se, sd)
    })
  }
})

test_that("the standard error is sd² over the law's standard deviation at the estimate", {
  law <- cut_law(0.4, 1.3, 0, 0.2 * 1.3)
  est <- law_estimates(law)
  # The discretised law at the MLE, built here from the native weight: its
  # mean is the observation and its sd gives the standard error.
  u <- seq(-law$width, law$width, length.out = law$n_grid)
  t <- law$estimate + law$sd * u
  lw <- dorvemat:::selection_log_probability(law$lines, law$bar_s, t)
  log_base <- -u^2 / 2 + log(pmax(exp(lw - max(lw)), 1e-16))
  s <- (est$mle - law$estimate) / law$sd
  p <- exp(log_base + s * u - max(log_base + s * u))
  p <- p / sum(p)
  expect_equal(sum(p * t), law$estimate, tolerance = 1e-8)
  expect_equal(est$mle_se, law$sd^2 / sqrt(sum(p * (t - law$estimate)^2)), tolerance = 1e-10)
})

test_that("without selection both estimates are the observed value and the error is sd", {
  none <- list(alpha = numeric(0), beta = numeric(0))
  for (sd in c(1e-6, 0.3, 1e5)) {
    law <- list(estimate = -2 * sd, sd = sd, lines = list(upper = none, lower = none, flat = none),
                bar_s = sd, width = 10, n_grid = 1000)
    est <- law_estimates(law)
    expect_lt(abs(est$mle - law$estimate), 1e-8 * sd)
    expect_lt(abs(est$median_unbiased - law$estimate), 1e-8 * sd)
    expect_equal(est$mle_se, sd, tolerance = 1e-8)
  }
})

test_that("the estimates of real fits are equivariant and lie inside the selective intervals", {
  inside <- function(v, lim) lim[1] <= v && v <= lim[2]
  laws <- list()
  for (setting in list(c(100, 20, 11), c(100, 200, 12), c(60, 8, 13))) {
    m <- sparse_model(setting[1], setting[2], k = 4, signal = c(0.5, -0.3, 0.25, 0.2), seed = setting[3])
    fit <- suppressMessages(selective_lasso(m$X, m$y, progress = FALSE, sigma = 1, seed = setting[3],
                       lambda = 0.5 * sqrt(2 * log(setting[2]) * 2 / setting[1])))
    laws <- c(laws, fit$laws)
  }
  expect_gt(length(laws), 10)
  for (law in laws) {
    est <- law_estimates(law)
    for (level in c(0.5, 0.9, 0.95)) {
      lim <- law_interval(law, level)
      expect_true(inside(est$mle, lim), label = sprintf("MLE %g in [%g, %g]", est$mle, lim[1], lim[2]))
      expect_true(inside(est$median_unbiased, lim),
                  label = sprintf("median-unbiased %g in [%g, %g]", est$median_unbiased, lim[1], lim[2]))
    }
    expect_gt(est$mle_se, 0)
    for (move in list(c(1e-4, 0), c(250, 0), c(1, 3), c(2, -1))) {
      moved <- law_estimates(transform_law(law, move[1], move[2] * law$sd))
      scale <- move[1] * law$sd
      expect_lt(abs(moved$mle - (move[1] * est$mle + move[2] * law$sd)), 1e-6 * scale)
      expect_lt(abs(moved$median_unbiased - (move[1] * est$median_unbiased + move[2] * law$sd)),
                1e-6 * scale)
      expect_equal(moved$mle_se, move[1] * est$mle_se, tolerance = 1e-6)
    }
  }
})

test_that("one native call infers every law of a fit, and refuses malformed laws by name", {
  m <- sparse_model(80, 10, signal = c(0.8, -0.6, 0.5), seed = 4)
  fit <- selective_lasso(m$X, m$y, sigma = 1, seed = 4, progress = FALSE)
  all <- dorvemat:::law_inference(fit$laws, fit$level) * fit$law_unit
  tab <- fit$table
  expect_equal(unname(all[, c("lower", "upper", "mle", "mle_se", "median_unbiased")]),
               unname(as.matrix(tab[c("lower", "upper", "mle", "mle_se", "median_unbiased")])), tolerance = 1e-14)
  expect_equal(unname(all[, "pvalue"] / fit$law_unit), tab$pvalue, tolerance = 1e-14)
  expect_equal(dim(dorvemat:::law_inference(list(), 0.9)), c(0L, 6L))
  # Blocks of two targets (to move a progress bar) give the one call's numbers.
  expect_identical(dorvemat:::blockwise_inference(fit$laws, 0.9, TRUE, 2L),
                   dorvemat:::law_inference(fit$laws, 0.9))
  law <- fit$laws[[1]]
  bad <- list(
    list(list(1), "laws[[1]] must be a named list"),
    list(list(law[setdiff(names(law), "sd")]), "laws[[1]] has no element 'sd'"),
    list(list(law, replace(law, "bar_s", list("a"))), "laws[[2]]$bar_s must be numeric"),
    list(list(replace(law, "sd", 0)), "sd must be positive"),
    list(list(replace(law, "estimate", NA_real_)), "estimate must be finite")
  )
  for (case in bad) expect_error(dorvemat:::selective_laws(case[[1]], 0.9, 10, 1000L), case[[2]], fixed = TRUE)
  expect_error(dorvemat:::law_inference(list(law), 1), "level must lie strictly between 0 and 1")
  expect_error(dorvemat:::selective_laws(1, 0.9, 10, 1000L), "laws must be a list")
})
