# The randomization ω. With κ (the default) ω = X̃ᵀξ lies in the row space
# of the design, ξ_i ~ N(0, κ·σ²·d_i) with d the working weights of the
# intercept-only fit (the prior weights for the linear model; v·V(μ₀) for a
# likelihood), centred by ξ − d·(1ᵀξ)/Σd so that it does not touch the
# intercept. Its covariance κσ²·(D − ddᵀ/Σd) makes Cov(ω) = κσ²·X̌ᵀDX̌, with X̌
# the design centred in the d metric: κ times the Fisher information of the
# slopes under the global null. With τ, ω ~ N(0, τ²I) instead.
#
# One pass over x gives ω together with the null scores X̃ᵀ(v∘(y − μ₀)) and
# X̃ᵀd, which the first Newton step and the linear model's Z need.
#
# The linear model draws ξ from the session's stream as set by `seed`; a
# likelihood draws it from a stream of its own (own_stream_normals()), since
# there a randomization that repeats the numbers of x can leave the
# randomized problem without a finite solution.
randomize_stage <- function(units, settings, sigma) {
  family <- settings$family
  design <- units$design
  n <- length(units$weights)
  p <- length(units$x_center)
  y <- units$y
  v <- units$weights
  offset <- units$eta_offset
  intercept <- family$null_intercept(y, v, offset)
  null <- family$derivatives(y, offset + intercept, v)
  d <- null$weights
  kappa <- settings$kappa
  tau <- if (!is.null(settings$tau)) settings$tau / units$penalty_unit
  # X̃ is centred in the metric of v, so X̃ᵀd = 0 when d is a multiple of v
  # (the linear model; a likelihood without weights and offset), and the
  # intercept-only fit's centre m = X̃ᵀd/Σd is NULL for zero. A model
  # without an intercept (Cox's) has no centre to profile it out with.
  proportional <- family$identity || !family$intercept || (all(v == v[1]) && all(d == d[1]))
  columns <- cbind(-null$gradient, if (!proportional) d, deparse.level = 0)
  if (is.null(tau)) {
    xi <- family$draw_xi(d, kappa, sigma)
    block <- design$multiply_transpose_block(cbind(columns, xi, deparse.level = 0))
    omega <- block[, ncol(block)]
  } else {
    xi <- NULL
    block <- design$multiply_transpose_block(columns)
    omega <- stats::rnorm(p, sd = tau)
  }
  list(kappa = kappa, tau = tau, xi = xi, omega = omega, null_weights = d, null_intercept = intercept,
       null_score = block[, 1], null_m = if (!proportional) block[, 2] / sum(d), sigma = sigma)
}

# The randomized problem of a fit: its data, penalty, ridge and box, in
# standardized units. The default λ is the level a pure-noise randomized
# score rarely exceeds: √(2 log p) standard deviations of the scores under
# the global null, whose variance is about (1 + κ)·σ²·d̄/v̄·‖x̃_j‖²_v (or
# σ²·‖x̃_j‖²_v + τ² with τ), divided by α as glmnet divides its largest λ by
# α: the l1 part of the penalty, which alone decides whether a variable
# leaves zero, is then the lasso's whatever α is.
#
# The elastic net's quadratic part Σv·λ·(1 − α)·D_j·β_j²/2 (up to a factor
# of units, below) is a ridge per coordinate. It belongs to the randomized problem: it is added to ε, so it
# enters the Hessian Q = X̃ᵀWX̃ + diag(ε) of every Newton step and of the
# selection event, and the gradient εβ of the KKT conditions; the refit,
# and so the targets and the estimates, never see it.
randomized_problem <- function(units, settings, randomization) {
  family <- settings$family
  design <- units$design
  n <- length(units$weights)
  p <- length(units$x_center)
  v <- units$weights
  total <- sum(v)
  # Column sums of squares of X̃ in the metric of the prior weights:
  # Σv·sd_j²/s_j², known without a pass over x.
  col_ss <- total * (units$x_sd / units$x_scale)^2
  eps <- settings$ridge * mean(col_ss)
  sigma <- randomization$sigma
  d_ratio <- mean(randomization$null_weights) / mean(v)
  score_sd <- if (is.null(randomization$tau)) {
    sigma * sqrt((1 + settings$kappa) * d_ratio * mean(col_ss))
  } else {
    sigma * sqrt(mean(d_ratio * col_ss + (randomization$tau / sigma)^2))
  }
  unit <- units$penalty_unit
  alpha <- settings$alpha
  lambda <- if (!is.null(settings$lambda)) settings$lambda / unit else
    sqrt(2 * log(max(p, 2))) * score_sd / total / alpha
  D <- settings$penalty_factor
  pen <- total * lambda * alpha * D
  # The quadratic part scales differently from the l1 part. glmnet penalizes
  # c_j·b_j, the user's coefficient b_j times c_j = sd_j with standardize
  # (1 without); in these units c_j·b_j = β̃_j·s_y²/u, u the penalty unit
  # (s_y·g, see data_units()), and the loss is the user's over s_y² (s_y = 1
  # for a likelihood). So nλ·α·D_j|c_j·b_j| becomes nλ̃·α·D_j|β̃_j| with
  # λ̃ = λ/u, and nλ(1 − α)D_j(c_j·b_j)²/2 becomes
  # nλ̃·(s_y²/u)·(1 − α)D_j·β̃_j²/2. For the linear model glmnet solves the
  # elastic net for y/sd_y (sd_y the standard deviation of y less its offset,
  # weighted, divisor Σv) and scales the coefficients back, so its quadratic
  # part carries a further 1/sd_y: the factor is s_y²/(u·sd_y), which is 1
  # with standardize and unit weights (sd_y = s_y = u). The selection is
  # glmnet's only with that factor.
  quadratic_unit <- units$y_scale^2 / unit / units$enet_scale
  if (alpha < 1) eps <- eps + total * lambda * quadratic_unit * (1 - alpha) * D
  # Bounds on the user's coefficients β_j are bounds on β̃_j = β_j·s_j/s_y.
  bound_unit <- units$x_scale / units$y_scale
  # The linear model's Hessian and randomized scores Z + ω, which its
  # polish reads its gradient from.
  exact <- if (family$identity) {
    list(Q = design$gram(v, eps), Z_noisy = randomization$null_score + randomization$omega)
  }
  new_stage("problem", list(design = design, n = n, p = p, x = units$x, units = units, y = units$y,
       family = family,
       weights = v, offset = units$eta_offset,
       omega = randomization$omega, xi = randomization$xi,
       null_intercept = randomization$null_intercept, null_score = randomization$null_score,
       null_m = randomization$null_m, null_weights = randomization$null_weights,
       row_space = is.null(randomization$tau),
       # The size of the terms of the KKT conditions, which their accuracy is
       # judged against.
       kkt_scale = max(1, abs(randomization$omega), abs(randomization$null_score), pen),
       lambda = lambda, lambda_user = lambda * unit, alpha = alpha, penalty_factor = D, pen = pen,
       eps = eps, col_ss = col_ss,
       Q = exact$Q, Z_noisy = exact$Z_noisy, variance = settings$variance,
       lower = settings$lower * bound_unit, upper = settings$upper * bound_unit),
       c("design", "y", "family", "weights", "offset", "omega", "pen", "eps", "lower", "upper"))
}

# n standard normal draws from a stream of their own: a L'Ecuyer-CMRG stream
# (the generator of R's parallel streams) seeded from the session's stream,
# which is then left as it was after that one draw. A user who simulates x
# under set.seed(s) and fits with seed = s would otherwise randomize with the
# very numbers of x's first column: ω = X̃ᵀξ would then be a multiple of
# ‖x̃₁‖², far beyond the penalty, and a likelihood's randomized problem would
# have no finite solution (its loss grows only linearly).
own_stream_normals <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  state <- get(".Random.seed", envir = globalenv())
  kind <- RNGkind()
  # The kinds are set back first (which reseeds), then the state itself:
  # R keeps the kind of its generator apart from .Random.seed.
  on.exit({
    RNGkind(kind[1], kind[2], kind[3])
    assign(".Random.seed", state, envir = globalenv())
  }, add = TRUE)
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
  stats::rnorm(n)
}
