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
  out <- rep(Inf, length(t))
  chunk <- max(1L, floor(2e6 / length(t)))
  for (start in seq(1L, length(alpha), by = chunk)) {
    idx <- start:min(length(alpha), start + chunk - 1L)
    vals <- outer(alpha[idx], rep(1, length(t))) - outer(beta[idx], t)
    out <- pmin(out, apply(vals, 2, min))
  }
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

# The selection weight of a contrast record for the event {A·z ≤ b}: an R
# function of a vector t, built from three operator products.
selection_weight <- function(contrast, A, b) {
  e <- A$multiply(contrast$bar_gamma)
  slope <- A$multiply(contrast$gamma)
  slack <- b - A$multiply(contrast$n_o + contrast$bar_n_o)
  lines <- event_lines(e, slope, slack)
  bar_s <- contrast$bar_s
  weight <- function(t) {
    lim <- truncation_limits(lines, t)
    w <- stats::pnorm(lim[, "upper"] / bar_s) - stats::pnorm(lim[, "lower"] / bar_s)
    w[is.na(w)] <- 0
    unname(w)
  }
  attr(weight, "lines") <- lines
  weight
}

# Naive and selective inference for one target given as a contrast η.
infer_target <- function(constraints, eta, A, b, level, width, n_grid) {
  contrast <- constraints$compute_contrast(eta)
  estimate <- contrast$theta_hat
  sd <- sqrt(contrast$naive_variance)
  weight <- selection_weight(contrast, A, b)
  family <- new(WeightedGaussianFamily, estimate, sd, list(weight), width, as.integer(n_grid))
  selective <- family$interval(NA_real_, level)
  # The p-value's grid is centred at the null value 0 and must reach the
  # observed value; a wider grid keeps the spacing of the default one.
  z_obs <- abs(estimate) / sd
  null_family <- family
  if (z_obs + 5 > width) {
    null_family <- new(WeightedGaussianFamily, estimate, sd, list(weight), z_obs + 5,
                       as.integer(ceiling(n_grid * (z_obs + 5) / width)))
  }
  pvalue <- null_family$pvalue(0, "twosided", NA_real_)
  z <- stats::qnorm(1 - (1 - level) / 2)
  list(
    estimate = estimate,
    sd = sd,
    naive = estimate + c(-1, 1) * z * sd,
    naive_pvalue = 2 * stats::pnorm(-abs(estimate) / sd),
    selective = selective,
    pvalue = pvalue,
    family = family
  )
}
