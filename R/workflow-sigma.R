# Noise level of ỹ from the standardized X̃ and ỹ; the centring used one
# degree of freedom.
#
# With n well above p the least-squares residuals give an unbiased estimate.
# Otherwise the scaled lasso (Sun and Zhang, 2012) estimates σ jointly with
# the coefficients, minimising ‖y − Xβ‖²/(2nσ) + σ/2 + λ₀‖β‖₁: for fixed σ
# that is the lasso at λ = λ₀σ, for fixed β it is σ = ‖y − Xβ‖/√n, and
# alternating the two converges. λ₀ = √(log p / n) sits below the universal
# √(2 log p / n), which over-shrinks and inflates σ̂ when signals are many,
# and well above the cross-validated λ, which lets spurious correlation
# absorb noise and deflates σ̂ at random. The residual sum of squares is
# finally divided by n − 1 − |Ŝ|, the lasso's degrees of freedom. Measured
# (see the README), this keeps selective coverage at the nominal level in
# p > n designs where the cross-validated estimate lost seven to eight points.
estimate_sigma <- function(units) {
  design <- units$design
  y <- units$y
  # With prior weights v an observation has variance σ²/v_i: every sum of
  # squares below is weighted by v, as lm() weights them.
  v <- units$weights
  n <- design$rows()
  p <- design$cols()
  if (n >= 2 * (p + 1) && n - p - 1 >= 10) {
    fit <- least_squares_rss(units)
    sigma <- sqrt(fit$rss / (n - 1 - fit$rank))
    if (!(sigma > 0)) stop("cannot estimate `sigma`: the least-squares fit is exact; give `sigma`", call. = FALSE)
    warn_perfect_fit(sigma, "least-squares")
    return(list(sigma = sigma, method = "least squares residuals"))
  }
  lambda0 <- sqrt(log(max(p, 2)) / n)
  sigma <- sqrt(sum(v * y^2) / n)
  # The lasso of the scaled lasso penalizes every standardized coefficient
  # alike: on X̃ with weights s_j/sd_j when X̃'s columns are not standardized.
  weight <- units$x_sd / units$x_scale
  z <- design$multiply_transpose(v * y)
  for (iteration in seq_len(50)) {
    beta <- lasso_cd(design, z, n * lambda0 * sigma * weight, 0, weights = weighted_only(v))$beta
    residual <- y - design$multiply(beta)
    updated <- sqrt(sum(v * residual^2) / n)
    converged <- abs(updated - sigma) <= 1e-5 * sigma
    sigma <- updated
    if (converged || sigma == 0) break
  }
  df <- n - 1 - sum(beta != 0)
  if (df < 1 || !(sigma > 0)) {
    stop("cannot estimate `sigma`: the scaled lasso fits the data exactly; give `sigma`", call. = FALSE)
  }
  sigma <- sqrt(sum(v * residual^2) / df)
  warn_perfect_fit(sigma, "scaled lasso")
  list(sigma = sigma, method = "scaled lasso residuals")
}

# A given σ in the units of ỹ, σ/s_y. Inference runs in units of σ (see
# selection_inference()), so its scale drops out there, but its size next to
# the spread of y does not:
#
# * Below 1e-10 the noise it claims is beneath what the data resolve: the
#   estimates then lie more than 1e10 standard errors from zero and from the
#   bounds of the selection event, which are known only to the rounding of
#   the data (16 digits), so the selective law of an estimate (its grid of
#   width ± 10 standard errors centred there) cannot be placed; at 1e-300 its
#   points coincide and the p-values became NaN. The same line marks an
#   estimated σ as an essentially perfect fit (see warn_perfect_fit()).
# * The randomization ξ has standard deviation √κ·σ and the scores X̃ᵀξ add n
#   of its entries, so σ/s_y above 1e300/n would carry the randomized scores,
#   the penalty and the event out of the range of doubles. Under the model
#   the spread of y is at least about σ, so a σ that large contradicts the
#   data in any case.
given_sigma <- function(sigma, units) {
  relative <- sigma / units$y_scale
  if (!(relative >= 1e-10)) {
    arg_error("`sigma` is below 1e-10 times the standard deviation of `y`: noise that small is ",
              "beneath the rounding of the data, and selective inference cannot be computed from it")
  }
  if (!(relative <= 1e300 / units$design$rows())) {
    arg_error("`sigma` is too large next to the standard deviation of `y` (more than 1e300 times it, ",
              "divided by the number of observations): the randomized data would overflow, and ",
              "the spread of `y` says the noise is far smaller")
  }
  relative
}

# ỹ has mean square 1, so σ̂² is the residual variance relative to the
# variance of y. Below 1e-20 of it (σ̂ below 1e-10 of the spread of y) the
# residuals are within a few digits of the rounding of the data and of the
# fit: the fit is essentially exact, and σ̂, and with it every interval and
# p-value measured in units of σ̂, says more about rounding than about noise.
# summary.lm() warns at a similar point for the same reason.
warn_perfect_fit <- function(sigma, fit) {
  if (sigma < 1e-10) {
    warning("essentially perfect fit: the ", fit, " residuals have standard deviation ",
            signif(sigma, 2), " times that of `y`, so the estimate of `sigma` and the ",
            "inference may be unreliable; give `sigma` if it is known", call. = FALSE)
  }
}

# The residual sum of squares of the least-squares fit of ỹ on X̃, and the
# rank of X̃: by conjugate gradients on the normal equations when those
# certify the answer, by a QR decomposition otherwise.
#
# A QR decomposition of the n × p matrix X̃ costs O(np²) and needs X̃ formed;
# conjugate gradients cost a pass over x per step and converge, on an
# ordinary design, in ten to forty steps whatever p is. Measured with R's
# reference BLAS (bench/sigma.R), the iteration is the faster from n·p² of
# about 1e6 on (a millisecond either way there), two to six times faster at
# 1,000 × 100 and twenty to thirty times at 100,000 × 100; below that the
# decomposition, exact in a few column operations, is kept.
least_squares_rss <- function(units) {
  design <- units$design
  n <- design$rows()
  p <- design$cols()
  # Weighted least squares is least squares on √v·ỹ and √v·X̃.
  root_v <- sqrt(units$weights)
  if (as.numeric(n) * p^2 > 1e6) {
    col_ss <- sum(units$weights) * (units$x_sd / units$x_scale)^2
    fit <- least_squares_cg(design, units$y, col_ss, root_v)
    if (!is.null(fit)) return(fit)
    # The decomposition forms X̃ in memory, which a file-backed x is not.
    if (is_file_matrix(units$x)) {
      stop("cannot estimate `sigma` by least squares on the file-backed `x`: its columns are nearly ",
           "collinear, and the exact decomposition would read the whole file into memory; give `sigma`",
           call. = FALSE)
    }
  }
  least_squares_qr(design, units$y, root_v)
}

# R's QR decomposition (LINPACK's dqrdc2 with limited pivoting): a column
# whose part outside the span of the columns before it is below 1e-7 of its
# norm is moved aside and not counted in the rank.
least_squares_qr <- function(design, y, root_v) {
  decomposition <- qr(root_v * design$columns(seq_len(design$cols()) - 1L))
  list(rss = sum(qr.resid(decomposition, root_v * y)^2), rank = decomposition$rank, method = "qr")
}

# Least squares by conjugate gradients on the Gram operator G = X̃ᵀVX̃,
# preconditioned by its diagonal d (the column sums of squares, known
# without a pass), or NULL when the iteration cannot certify its answer.
#
# The residual sum of squares at β is RSS(β) = RSS(β̂) + (β − β̂)ᵀG(β − β̂),
# and conjugate gradients minimise exactly that excess over a growing
# Krylov space: each step lowers RSS by α·ρ and never raises it. The
# residual e = ỹ − X̃β is kept in n-space, so that RSS is a sum of squares
# and not a difference of large numbers, and the gradient r = X̃ᵀVe is
# updated by the product G·q. The excess that remains after a step is at
# most ρ/λ_min, with ρ = rᵀD⁻¹r and λ_min the smallest eigenvalue of
# C = D^{-1/2} G D^{-1/2} (the correlation matrix of the columns); the
# iteration stops once that bound is below 1e-11 of the RSS (σ̂ is then
# exact to 5e-12 of itself, far inside its sampling error), or of ‖ỹ‖²
# times 1e-24 for a fit that is exact up to rounding. The updated gradient
# drifts from X̃ᵀVe by rounding, so the stop is confirmed with the gradient
# recomputed from e; if that fails the iteration goes on from it.
#
# λ_min comes from a second run of preconditioned conjugate gradients, on
# G·u = D^{1/2}·g with g a fixed vector of irregular entries (normal
# quantiles of the golden-ratio sequence, so that σ̂ does not depend on the
# random number stream, and leaves it alone): its coefficients are those of
# the Lanczos process on C, whose tridiagonal matrix T has eigenvalues that
# approach C's extreme ones from inside. Such a right-hand side has a part
# along every eigenvector (one exactly orthogonal to an eigenvector would be
# a coincidence), so once its residual has fallen to 1e-4 of its start every
# small eigenvalue has been found and the smallest eigenvalue of T estimates
# λ_min. The same run decides the rank: if λ_min is below 1e-10 the columns
# are collinear or nearly so (some column's part outside the span of the
# others is then within about 1e-5 of its norm), the rank is a matter of
# tolerance, and the answer is left to the QR decomposition, whose rank
# rule it then is; otherwise X̃ has full rank.
#
# The two runs go side by side: each step multiplies both directions by G in
# one call, which reads x once for both (gram_product), so that a step costs
# one pass over x, the price that matters when x is a file larger than
# memory. A run that reaches neither conclusion within max(100, p/2) steps
# falls back: with R's reference BLAS the decomposition costs about as much
# as 2p passes over x (bench/sigma.R), so a run that gives up has cost at
# most about what the decomposition it then makes costs again, while the
# designs that need that many steps (condition numbers of 1e4 and more, on a
# few hundred columns) are few.
least_squares_cg <- function(design, y, col_ss, root_v) {
  p <- design$cols()
  max_steps <- max(100, ceiling(p / 2))
  v <- root_v^2
  lanczos <- correlation_lanczos(col_ss)
  lambda_min <- NULL
  e <- root_v * y
  yy <- sum(e^2)
  gradient <- function() design$multiply_transpose(root_v * e)
  r <- gradient()
  s <- r / col_ss
  rho <- sum(r * s)
  q <- s
  steps <- 0L
  while (steps < max_steps) {
    tolerance <- 1e-11 * sum(e^2) + 1e-24 * yy
    if (!is.null(lambda_min) && rho / lambda_min <= tolerance) {
      r <- gradient()
      s <- r / col_ss
      rho <- sum(r * s)
      if (rho / lambda_min <= tolerance) return(list(rss = sum(e^2), rank = p, method = "cg", steps = steps))
      q <- s
    }
    # Past 1e-10·tolerance the bound holds for any λ_min the rank test
    # accepts: the fit is done (or exact), and only the other run goes on.
    fitting <- rho > 1e-10 * tolerance
    steps <- steps + 1L
    directions <- cbind(if (fitting) q, if (is.null(lambda_min)) lanczos$q)
    product <- gram_product(design, directions, v)
    if (is.null(lambda_min)) {
      lanczos <- lanczos_step(lanczos, product$product[, ncol(directions)], col_ss)
      if (identical(lanczos$status, "collinear")) return(NULL)
      if (identical(lanczos$status, "converged")) lambda_min <- lanczos$smallest
    }
    if (!fitting) next
    w <- root_v * product$design_product[, 1]
    curvature <- sum(w^2)
    if (!(curvature > 0)) return(NULL)
    alpha <- rho / curvature
    e <- e - alpha * w
    r <- r - alpha * product$product[, 1]
    s <- r / col_ss
    rho_next <- sum(r * s)
    q <- s + (rho_next / rho) * q
    rho <- rho_next
  }
  NULL
}

# The start of preconditioned conjugate gradients on G·u = D^{1/2}·g, for
# the Lanczos tridiagonal matrix of C that their coefficients give (see
# least_squares_cg()).
correlation_lanczos <- function(col_ss) {
  p <- length(col_ss)
  u <- (seq_len(p) * 0.6180339887498949) %% 1
  r <- sqrt(col_ss) * stats::qnorm(pmin(pmax(u, 1e-9), 1 - 1e-9))
  s <- r / col_ss
  rho <- sum(r * s)
  list(r = r, q = s, rho = rho, rho_start = rho, diagonal = numeric(0), off = numeric(0), previous = 0,
       status = "running", smallest = NA_real_)
}

# One step of that run, given G·q for its direction q. With step lengths αₖ
# and direction updates βₖ the tridiagonal matrix is
#
#   T_kk = 1/αₖ + β_{k−1}/α_{k−1},   T_{k,k+1} = √βₖ/αₖ.
#
# The status becomes "converged" (with `smallest` the smallest eigenvalue
# of T) once the residual is below 1e-4 of its start, or "collinear" as
# soon as that eigenvalue is below 1e-10.
lanczos_step <- function(state, Gq, col_ss) {
  curvature <- sum(state$q * Gq)
  if (!(curvature > 0)) {
    state$status <- "collinear"
    return(state)
  }
  alpha <- state$rho / curvature
  state$r <- state$r - alpha * Gq
  s <- state$r / col_ss
  rho_next <- sum(state$r * s)
  ratio <- rho_next / state$rho
  state$diagonal <- c(state$diagonal, 1 / alpha + state$previous)
  state$off <- c(state$off, sqrt(ratio) / alpha)
  state$previous <- ratio / alpha
  state$q <- s + ratio * state$q
  state$rho <- rho_next
  k <- length(state$diagonal)
  T <- diag(state$diagonal, k)
  if (k > 1) T[cbind(2:k, 1:(k - 1))] <- T[cbind(1:(k - 1), 2:k)] <- state$off[-k]
  state$smallest <- min(eigen(T, symmetric = TRUE, only.values = TRUE)$values)
  if (state$smallest < 1e-10) {
    state$status <- "collinear"
  } else if (state$rho <= 1e-8 * state$rho_start) {
    state$status <- "converged"
  }
  state
}
