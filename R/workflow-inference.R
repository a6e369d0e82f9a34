# Selective inference for one target θ = ηᵀE[Z].
#
# The contrast record splits the randomized data as
#
#   Z_noisy = γ·θ̂ + n_o + γ̄·θ̄ + n̄_o,
#
# with θ̂ = ηᵀZ, the noise statistic θ̄ (centred Gaussian with sd s̄) and the
# nuisance parts n_o, n̄_o, all four independent. Holding n_o and n̄_o at their
# observed values and giving θ̂ the value t, the selection event
# {A·Z_noisy ≤ b} reads
#
#   θ̄·e ≤ r(t),   e = A·γ̄,   r(t) = b − A·(n_o + n̄_o) − t·A·γ,
#
# a condition θ̄ ∈ [lo(t), hi(t)] with
#
#   hi(t) = min over rows with e_i > 1e-10  of (r_i(t)) / e_i,
#   lo(t) = max over rows with e_i < −1e-10 of (r_i(t)) / e_i,
#
# and the event is empty when a row with |e_i| ≤ 1e-10 has r_i(t) < −1e-10.
# Every row bound is linear in t, so the three products A·γ̄, A·γ and
# A·(n_o + n̄_o) are all the operator work a target needs, however many values
# of t are asked for. The probability of the event given θ̂ = t is
# Φ(hi(t)/s̄) − Φ(lo(t)/s̄): the selection weight that turns the N(θ, Var θ̂)
# law of θ̂ into its law given the selection.

# Offsets and slopes of the row bounds. `slack` is b − A·(n_o + n̄_o), `slope`
# is A·γ, `e` is A·γ̄.
event_lines <- function(e, slope, slack) {
  e[is.na(e)] <- 0
  up <- e > 1e-10
  down <- e < -1e-10
  flat <- !up & !down
  list(
    upper = list(alpha = slack[up] / e[up], beta = slope[up] / e[up]),
    lower = list(alpha = slack[down] / e[down], beta = slope[down] / e[down]),
    flat = list(alpha = slack[flat], beta = slope[flat])
  )
}

# min_i (alpha_i − beta_i·t) for every entry of t (a lower envelope of lines),
# or the max when `fun` is "max". NaN lines are ignored, as a NaN quotient
# leaves the bound unchanged. Lines that are above (below, for "max") the
# envelope over the whole range of t are dropped before the exact evaluation;
# when all slopes are equal, as they are for contrasts (A·γ̄ and A·γ are both
# multiples of A·Σ·η), a single line remains.
line_envelope <- function(alpha, beta, t, fun = c("min", "max")) {
  fun <- match.arg(fun)
  empty <- if (fun == "min") Inf else -Inf
  keep <- !is.na(alpha) & !is.na(beta)
  alpha <- alpha[keep]
  beta <- beta[keep]
  if (!length(alpha) || !length(t)) return(rep(empty, length(t)))
  sgn <- if (fun == "min") 1 else -1
  alpha <- sgn * alpha
  beta <- sgn * beta
  ends <- range(t)
  v1 <- alpha - beta * ends[1]
  v2 <- alpha - beta * ends[2]
  # The envelope never exceeds any single line, so it stays below the smallest
  # of the lines' maxima over the range; a line whose minimum over the range is
  # above that never attains the envelope.
  cap <- min(pmax(v1, v2))
  live <- which(pmin(v1, v2) <= cap)
  alpha <- alpha[live]
  beta <- beta[live]
  # Few lines survive (one per side for a contrast), so a running minimum
  # over them costs a few passes over t.
  out <- rep(Inf, length(t))
  for (i in seq_along(alpha)) out <- pmin(out, alpha[i] - beta[i] * t)
  sgn * out
}

# Truncation interval of θ̄ for every entry of t: a two-column matrix
# (lower, upper), NaN where the event is empty; the vectorised counterpart of
# the contrast record's get_interval.
truncation_limits <- function(lines, t) {
  upper <- line_envelope(lines$upper$alpha, lines$upper$beta, t, "min")
  lower <- line_envelope(lines$lower$alpha, lines$lower$beta, t, "max")
  if (length(lines$flat$alpha)) {
    tightest <- line_envelope(lines$flat$alpha, lines$flat$beta, t, "min")
    empty <- tightest < -1e-10
    lower[empty] <- NaN
    upper[empty] <- NaN
  }
  crossed <- !is.na(lower) & !is.na(upper) & lower > upper
  lower[crossed] <- NaN
  upper[crossed] <- NaN
  cbind(lower = lower, upper = upper)
}

# The selection weight of a contrast record for the event {A·z ≤ b}: the
# offsets and slopes of its row bounds. Plain data, so that a fit keeps its
# selective laws through saveRDS().
#
# In general that takes three products with A. For the records of a contrast
# (and of a covariance) γ and γ̄ are multiples of one vector w = Cov(Z, θ̂):
# γ = w/Var(θ̂) and γ̄ = w/s̄², so γ̄ = r·γ with r = Var(θ̂)/s̄². Then
#
#   n_o + n̄_o = Z_noisy − γ·θ̂ − γ̄·θ̄ = Z_noisy − γ·(θ̂ + r·θ̄),
#
# and with A·Z_noisy, which every target of the event shares, given as
# `A_z_noisy`, one product A·γ is all a target needs.
selection_lines <- function(contrast, A, b, A_z_noisy = NULL) {
  gamma <- contrast$gamma
  bar_gamma <- contrast$bar_gamma
  ratio <- contrast$naive_variance / contrast$bar_s^2
  gap <- max(0, abs(bar_gamma - ratio * gamma))
  if (!is.null(A_z_noisy) && is.finite(ratio) && ratio > 0 && gap <= 1e-12 * max(0, abs(bar_gamma))) {
    lines <- contrast_event_lines(A, b, A_z_noisy, gamma, contrast$theta_hat + ratio * contrast$bar_theta,
                                  ratio)
    lines$flat <- envelope_lines(lines$flat, "min")
    return(lines)
  }
  e <- A$multiply(bar_gamma)
  slope <- A$multiply(gamma)
  slack <- b - A$multiply(contrast$n_o + contrast$bar_n_o)
  lines <- event_lines(e, slope, slack)
  list(upper = envelope_lines(lines$upper, "min"), lower = envelope_lines(lines$lower, "max"),
       flat = envelope_lines(lines$flat, "min"))
}

# The lines α_i − β_i·t that attain min_i (α_i − β_i·t) (or the max) for some
# real t; the others never matter, whatever grid the law is evaluated on
# later. Rows of one event mostly share a slope (for a contrast every row's
# slope is the same multiple of its coefficient), so slopes equal to twelve
# digits are merged first, keeping the tightest offset; the rest is the
# upper or lower hull of the remaining lines, in order of slope.
envelope_lines <- function(lines, fun = c("min", "max")) {
  fun <- match.arg(fun)
  keep <- !is.na(lines$alpha) & !is.na(lines$beta)
  alpha <- lines$alpha[keep]
  beta <- lines$beta[keep]
  if (length(alpha) < 2) return(list(alpha = alpha, beta = beta))
  sgn <- if (fun == "min") 1 else -1
  # In the form a + m·t with the minimum taken: a = sgn·α, m = −sgn·β.
  a <- sgn * alpha
  m <- -sgn * beta
  slopes <- range(m)
  if (slopes[2] - slopes[1] <= 1e-12 * max(abs(slopes))) {
    tightest <- which.min(a)
    return(list(alpha = alpha[tightest], beta = beta[tightest]))
  }
  key <- signif(m, 12)
  # One sort: by slope, decreasing, and within a slope by offset, so that the
  # first line of each slope is its tightest.
  o <- order(-key, a)
  best <- o[!duplicated(key[o])]
  a <- a[best]
  m <- m[best]
  hull <- integer(0)
  for (i in seq_along(a)) {
    # With slopes decreasing, line k in the middle is never the minimum when
    # the line after it crosses the one before it no later than k does.
    while (length(hull) >= 2) {
      j <- hull[length(hull) - 1]
      k <- hull[length(hull)]
      if ((a[i] - a[j]) * (m[j] - m[k]) <= (a[k] - a[j]) * (m[j] - m[i])) {
        hull <- hull[-length(hull)]
      } else {
        break
      }
    }
    hull <- c(hull, i)
  }
  list(alpha = sgn * a[hull], beta = -sgn * m[hull])
}

# log P(L(t) < θ̄ < U(t)) for θ̄ ~ N(0, s̄²) with the truncation limits of the
# event at every t: the selection probability given θ̂ = t. It is computed in
# the tail where the limits lie, Φ(−L/s̄) − Φ(−U/s̄) when both are positive,
# and on the log scale, so that a narrow event far in the tail keeps its
# shape in t instead of cancelling to zero (Φ(9.08) − Φ(8.9) is 0 in doubles,
# while its logarithm is about −42.7 and varies with t).
selection_log_probability <- function(lines, bar_s, t) {
  lim <- truncation_limits(lines, t)
  lo <- lim[, "lower"] / bar_s
  hi <- lim[, "upper"] / bar_s
  flip <- !is.na(lo) & lo > 0
  a <- ifelse(flip, -hi, lo)
  b <- ifelse(flip, -lo, hi)
  log_b <- stats::pnorm(b, log.p = TRUE)
  log_a <- stats::pnorm(a, log.p = TRUE)
  out <- log_b + log1p(-exp(log_a - log_b))
  out[is.na(out)] <- -Inf
  unname(out)
}

# The selection weight as an R function of a vector t. The family uses the
# weight only up to a constant factor, so it is scaled to a largest value of
# 1 on the points it is evaluated at.
weight_function <- function(lines, bar_s) {
  force(lines)
  force(bar_s)
  weight <- function(t) {
    lp <- selection_log_probability(lines, bar_s, t)
    top <- max(lp)
    if (!is.finite(top)) return(numeric(length(t)))
    exp(lp - top)
  }
  attr(weight, "lines") <- lines
  weight
}

selection_weight <- function(contrast, A, b) {
  weight_function(selection_lines(contrast, A, b), contrast$bar_s)
}

# The selective law of one estimate: N(θ, sd²) times the selection weight,
# discretised on a grid of `n_grid` points over `width` standard deviations
# on either side of the centre that the family's methods are given (the
# estimate by default).
law_family <- function(law, width = law$width, n_grid = law$n_grid) {
  new(WeightedGaussianFamily, law$estimate, law$sd, list(weight_function(law$lines, law$bar_s)),
      width, as.integer(n_grid))
}

# Equal-tailed selective interval at `level`.
# The grid is centred at the estimate; with an even number of points the
# estimate lies midway between two of them, where the grid's tail sums are the
# midpoint rule for the tail integrals.
law_interval <- function(law, level) {
  law_family(law, n_grid = law$n_grid + law$n_grid %% 2)$interval(NA_real_, level)
}

# Two-sided selective p-value of θ = 0. The grid is centred near the null
# value and must reach `width`/2 standard deviations beyond the observed value
# with the spacing of the default grid; it is shifted so that the observed
# value lies midway between two points, which makes the grid's tail sums the
# midpoint rule for the tail integrals. An estimate so far from zero that
# such a grid would need more than 50 times the default number of points is
# handled by `far_pvalue()`.
law_pvalue <- function(law) {
  z <- abs(law$estimate) / law$sd
  half <- max(law$width, z + law$width / 2)
  n_points <- ceiling(law$n_grid * half / law$width)
  if (n_points > 50 * law$n_grid) return(far_pvalue(law))
  # With an even number of points the centre is itself a midpoint, and so is
  # every whole number of steps away from it.
  n_points <- n_points + n_points %% 2
  step <- 2 * half * law$sd / (n_points - 1)
  center <- law$estimate - round(law$estimate / step) * step
  family <- law_family(law, width = half, n_grid = n_points)
  p <- family$pvalue(0, "twosided", center)
  min(1, max(0, p))
}

# The p-value of θ = 0 for an estimate thousands of standard deviations away.
# Under θ = 0 the law of the estimate has log-density
#
#   ℓ(t) = −t²/(2 sd²) + log P(selection | θ̂ = t),
#
# and the selection probability is log-concave in t (the event is
# {L(t) ≤ θ̄ ≤ U(t)} with L convex and U concave, a convex set in (t, θ̄), and
# integrating a log-concave density over the sections of a convex set keeps
# log-concavity), so ℓ is strictly concave with curvature at least 1/sd². Its
# mass lies within `width` standard deviations of its mode, which a
# one-dimensional search finds; the tail beyond the observed value is summed
# on a fine grid there, on the log scale.
far_pvalue <- function(law) {
  sd <- law$sd
  log_density <- function(t) -0.5 * (t / sd)^2 + selection_log_probability(law$lines, law$bar_s, t)
  ends <- range(0, law$estimate) + c(-1, 1) * law$width * sd
  mode <- stats::optimize(function(t) {
    v <- log_density(t)
    if (is.finite(v)) v else -.Machine$double.xmax
  }, ends, maximum = TRUE, tol = 1e-3 * sd)$maximum
  grid <- mode + seq(-law$width, law$width, length.out = law$n_grid + law$n_grid %% 2) * sd
  lp <- log_density(grid)
  if (!any(is.finite(lp))) return(NaN)
  mass <- exp(lp - max(lp))
  below <- sum(mass[grid <= law$estimate]) / sum(mass)
  min(1, max(0, 2 * min(below, 1 - below)))
}

# Naive and selective inference for one target, from what its contrast
# record gave (see target_records()): the estimate, its sd, the event's lines.
infer_target <- function(target, level, grid) {
  estimate <- target$theta_hat
  sd <- sqrt(target$naive_variance)
  law <- list(estimate = estimate, sd = sd, lines = target$lines,
              bar_s = target$bar_s, width = grid$width, n_grid = grid$n_grid)
  z <- stats::qnorm(1 - (1 - level) / 2)
  list(
    estimate = estimate,
    sd = sd,
    naive = estimate + c(-1, 1) * z * sd,
    naive_pvalue = 2 * stats::pnorm(-abs(estimate) / sd),
    selective = law_interval(law, level),
    pvalue = law_pvalue(law),
    adjusted = unlist(law_estimates(law)),
    law = law
  )
}

# What the inference of each target (the columns of `etas`, a dense or a
# sparse matrix) reads from its
# contrast record: θ̂, its variance, s̄ and the event's lines; and the joint
# covariance ηⱼᵀΣηₖ of the estimates. `A_z_noisy` is A·Z_noisy in the units
# of the records. For the library's model these come from one native call,
# which makes the products with Σ and A for a block of targets at a time (a
# pass over a large design serves them all) and drops each record at once
# (its vectors, of the length of Z, live outside R's heap, where R's
# collector would not see them pile up over many targets); for a model given
# as R code (see randomized_row_space_constraints) from its records one by
# one, the covariance from their Cov(Z, θ̂) = Σ·η.
target_records <- function(constraints, etas, A, b, A_z_noisy) {
  if (!ncol(etas)) return(list(targets = list(), covariance = matrix(0, 0, 0)))
  if (!is.null(A_z_noisy) && inherits(constraints, "Rcpp_AffineConstraints")) {
    events <- target_events(constraints, etas, A, b, A_z_noisy)
    events$targets <- lapply(events$targets, function(target) {
      target$lines$flat <- envelope_lines(target$lines$flat, "min")
      target
    })
    return(events)
  }
  etas <- as.matrix(etas)
  score_covariance <- matrix(0, nrow(etas), ncol(etas))
  targets <- lapply(seq_len(ncol(etas)), function(k) {
    contrast <- constraints$compute_contrast(etas[, k])
    score_covariance[, k] <<- contrast$gamma * contrast$naive_variance
    list(theta_hat = contrast$theta_hat, naive_variance = contrast$naive_variance, bar_s = contrast$bar_s,
         lines = selection_lines(contrast, A, b, A_z_noisy))
  })
  list(targets = targets, covariance = crossprod(etas, score_covariance))
}
