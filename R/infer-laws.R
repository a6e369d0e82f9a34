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
#
# The records of a block of targets take their products A·γ together: one
# product of A with the block, one pass over the data behind A however many
# targets there are.
selection_lines <- function(contrasts, A, b, A_z_noisy = NULL) {
  ratios <- vapply(contrasts, contrast_ratio, numeric(1), A_z_noisy = A_z_noisy)
  lines <- vector("list", length(contrasts))
  shared <- which(!is.na(ratios))
  if (length(shared)) {
    gammas <- vapply(contrasts[shared], function(contrast) contrast$gamma, numeric(length(contrasts[[shared[1]]]$gamma)))
    offsets <- vapply(shared, function(k) contrasts[[k]]$theta_hat + ratios[k] * contrasts[[k]]$bar_theta, numeric(1))
    lines[shared] <- lapply(contrast_event_lines(A, b, A_z_noisy, as.matrix(gammas), offsets, ratios[shared]),
                            function(lines) {
                              lines$flat <- envelope_lines(lines$flat, "min")
                              lines
                            })
  }
  for (k in which(is.na(ratios))) lines[[k]] <- record_lines(contrasts[[k]], A, b)
  lines
}

# r = Var(θ̂)/s̄² when γ̄ = r·γ to rounding (and A·Z_noisy is known), so that
# one product A·γ gives the record's lines; NA otherwise.
contrast_ratio <- function(contrast, A_z_noisy) {
  ratio <- contrast$naive_variance / contrast$bar_s^2
  gap <- max(0, abs(contrast$bar_gamma - ratio * contrast$gamma))
  if (!is.null(A_z_noisy) && is.finite(ratio) && ratio > 0 && gap <= 1e-12 * max(0, abs(contrast$bar_gamma))) {
    ratio
  } else {
    NA_real_
  }
}

# The lines of one record from its three products with A.
record_lines <- function(contrast, A, b) {
  gamma <- contrast$gamma
  bar_gamma <- contrast$bar_gamma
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

# Selective inference for the targets of one event, from what their
# contrast records gave (see target_records()): each estimate, its sd,
# s̄ and the event's lines. One native call computes every target's
# selective interval, p-value of θ = 0 and adjusted estimates; the selective
# laws are returned as plain data, so that a fit keeps them through
# saveRDS() and another level needs only law_inference(). A target takes
# about a millisecond; with `progress` and more than `block` targets the
# call is made a block at a time, to move a progress bar between blocks.
infer_targets <- function(records, level, grid, progress = FALSE, block = 250L) {
  laws <- lapply(records, function(target) {
    list(estimate = target$theta_hat, sd = sqrt(target$naive_variance), lines = target$lines,
         bar_s = target$bar_s, width = grid$width, n_grid = grid$n_grid)
  })
  list(estimate = vapply(laws, `[[`, numeric(1), "estimate"), sd = vapply(laws, `[[`, numeric(1), "sd"),
       selective = blockwise_inference(laws, level, progress, block), laws = laws)
}

blockwise_inference <- function(laws, level, progress, block) {
  if (!progress || length(laws) <= block) return(law_inference(laws, level))
  starts <- seq(1L, length(laws), by = block)
  bar <- cli::cli_progress_bar("Selective inference", total = length(laws), clear = TRUE)
  parts <- lapply(starts, function(first) {
    rows <- first:min(length(laws), first + block - 1L)
    out <- law_inference(laws[rows], level)
    cli::cli_progress_update(id = bar, inc = length(rows))
    out
  })
  cli::cli_progress_done(id = bar)
  do.call(rbind, parts)
}

# The selective interval at `level`, the two-sided p-value of θ = 0 and the
# adjusted estimates (mle, mle_se, median_unbiased) of each law in `laws`, as
# a fit keeps them: a matrix with a row per law, in the laws' units. The
# laws of one fit share their grid.
law_inference <- function(laws, level) {
  if (!length(laws)) {
    return(matrix(numeric(0), 0, 6, dimnames = list(NULL, c("lower", "upper", "pvalue", "mle", "mle_se",
                                                            "median_unbiased"))))
  }
  selective_laws(laws, level, laws[[1]]$width, laws[[1]]$n_grid)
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
  # A model that makes the records of a block of contrasts at once does so;
  # otherwise they are made one by one.
  block <- if (is.list(constraints) && !is.null(constraints$compute_contrasts)) constraints$compute_contrasts(etas)
  etas <- dense_contrasts(etas)
  contrasts <- if (is.null(block)) lapply(seq_len(ncol(etas)), function(k) constraints$compute_contrast(etas[, k])) else
    block
  score_covariance <- vapply(contrasts, function(contrast) contrast$gamma * contrast$naive_variance,
                             numeric(nrow(etas)))
  lines <- selection_lines(contrasts, A, b, A_z_noisy)
  targets <- lapply(seq_along(contrasts), function(k) {
    contrast <- contrasts[[k]]
    list(theta_hat = contrast$theta_hat, naive_variance = contrast$naive_variance, bar_s = contrast$bar_s,
         lines = lines[[k]])
  })
  list(targets = targets, covariance = crossprod(etas, matrix(score_covariance, nrow(etas))))
}
