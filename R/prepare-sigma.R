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
    warn_perfect_fit(sigma / sqrt(mean(v)), "least-squares")
    return(list(sigma = sigma, method = "least squares residuals"))
  }
  lambda0 <- sqrt(log(max(p, 2)) / n)
  sigma <- sqrt(sum(v * y^2) / n)
  # The lasso of the scaled lasso penalizes every standardized coefficient
  # alike: on X̃ with weights s_j/sd_j when X̃'s columns are not standardized.
  weight <- units$x_sd / units$x_scale
  z <- design$multiply_transpose(v * y)
  # With weights the loss is ½Σv(y − Xβ)², whose noise scale is σ·√v̄ (v̄ the
  # mean weight) where σ is the noise of a unit weight: the penalty
  # n·λ₀·σ·√v̄ keeps the fit unchanged when every weight is multiplied by the
  # same number, as lm() is.
  penalty_unit <- n * lambda0 * sqrt(mean(v))
  for (iteration in seq_len(50)) {
    beta <- lasso_cd(design, z, penalty_unit * sigma * weight, 0, weights = weighted_only(v))$beta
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
  warn_perfect_fit(sigma / sqrt(mean(v)), "scaled lasso")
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
# summary.lm() warns at a similar point for the same reason. σ̂ is that of an
# observation of weight 1, which a common factor c of the prior weights
# multiplies by √c; the callers divide it by the root mean weight, so that
# the test does not depend on the weights' scale.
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
# preconditioned by its diagonal D (the column sums of squares, known
# without a pass) and, when that converges slowly, by its diagonal blocks;
# or NULL when the iteration cannot certify its answer.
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
# in all falls back: with R's reference BLAS the decomposition costs about
# as much as 2p passes over x (bench/sigma.R), so a run that gives up has
# cost at most about what the decomposition it then makes costs again,
# while the designs that need that many steps (condition numbers of 1e4 and
# more, on a few hundred columns) are few.
#
# Columns that are correlated with their neighbours (an autoregressive
# design, or genotypes along a chromosome) make κ(C) large and the
# iteration long: at correlation 0.9 between neighbours, κ(C) is about 850
# and the fit takes some 170 steps on 5,000 × 1,000. Most of that
# correlation lies within blocks of consecutive columns, so the block
# diagonal M = blockdiag(X̃_bᵀVX̃_b) of G does far better: P = M^{-1/2} G
# M^{-1/2} has κ about 35 there. Forming M costs a pass to read the blocks
# and n·p·b flops for blocks of b columns, which in memory, with R's
# reference BLAS, took as long as 40 steps (bench/sigma.R), so it is formed
# only when the run with D has far to go. Conjugate gradients lower the
# excess by at least a factor 4·exp(−4k/√κ) in k steps, so the bound
# ρ/λ_min reaches the tolerance in about (√κ/4)·log(ρ/(λ_min·tolerance))
# more steps; from step `switch_steps` = 30 on that is evaluated with κ
# and λ_min from the eigenvalue run's T. By then T's extreme eigenvalues
# have settled (κ̂ moves by a few per cent between steps 20 and 30), and on
# autoregressive designs the forecast came within 10% of the steps that
# remained, overstating them at most twofold; independent columns finish
# in ten to twenty steps and never get there. The switch is made when the
# forecast exceeds `switch_cost` = 60 steps: the 15 to 40 steps (typically
# 20) the run then takes with M and the recomputed gradient, plus forming M,
# 40 steps' worth of arithmetic. A file-backed x is no exception: its blocks
# are read in one pass, but their n·p·b flops are the same, and a step over
# a file costs at least what it costs in memory, so 60 of its steps are at
# least what the switch costs there too. The run then goes on from its
# residual e (a warm start: the RSS it reached is kept), with the gradient
# recomputed from e (one pass), and both runs restart with M in place of D:
# the fit with ρ = rᵀM⁻¹r, the eigenvalue run on G·u = M^{1/2}·g for the
# Lanczos process on P. The excess is then at most
# ρ/λ_min(P), by the same argument with M for D. M⁻¹ is applied as UUᵀ,
# with U the block-diagonal inverse of M's Cholesky factor, so both runs
# use one and the same positive definite operator, whatever the rounding
# of U, and the certificate holds for it exactly.
#
# The rank follows from P and the blocks: with λ_P = λ_min(P), G ⪰ λ_P·M,
# and D^{-1/2} M D^{-1/2} = blockdiag(C_b), the correlation matrices of the
# blocks, so that
#
#   C = D^{-1/2} G D^{-1/2} ⪰ λ_P · blockdiag(C_b) ⪰ λ_P · min_b λ_min(C_b).
#
# X̃ has full rank (λ_min(C) ≥ 1e-10, as above) once that product is at
# least 1e-10. A block whose own columns are collinear or nearly so
# (λ_min(C_b) below 1e-10, computed exactly from its b × b matrix, or a
# Cholesky factorization that fails; λ_min(C) ≤ λ_min(C_b) then too, C_b
# being a principal submatrix of C) or a product below 1e-10 leaves the
# answer to QR, as a small λ_min(C) does. The rank test thus accepts only
# λ_P ≥ 1e-10, so that the fit may stop below 1e-10·tolerance as before.
#
# Blocks of b = 64 columns: at correlation 0.9 on 5,000 × 1,000 the run
# with M took 26 steps after the switch, against 27 with b = 32 and 22 with
# b = 128, and forming M took 0.21 s against 0.17 s and 0.32 s (one step:
# 5 ms); at 0.95, 32 steps against 42 with b = 32. Applying M⁻¹ costs 2p·b
# flops per step, nothing next to the 8n·p of the products.
least_squares_cg <- function(design, y, col_ss, root_v, switch_cost = 60, switch_steps = 30L,
                             block_size = 64L) {
  p <- design$cols()
  max_steps <- max(100, ceiling(p / 2))
  v <- root_v^2
  preconditioner <- diagonal_preconditioner(col_ss)
  lanczos <- correlation_lanczos(preconditioner, p)
  lambda_min <- NULL
  e <- root_v * y
  yy <- sum(e^2)
  gradient <- function() design$multiply_transpose(root_v * e)
  r <- gradient()
  s <- preconditioner$solve(r)
  rho <- sum(r * s)
  q <- s
  steps <- 0L
  switched <- FALSE
  while (steps < max_steps) {
    tolerance <- 1e-11 * sum(e^2) + 1e-24 * yy
    if (!is.null(lambda_min) && rho / lambda_min <= tolerance) {
      r <- gradient()
      s <- preconditioner$solve(r)
      rho <- sum(r * s)
      if (rho / lambda_min <= tolerance) {
        return(list(rss = sum(e^2), rank = p, method = "cg", steps = steps, blocks = switched))
      }
      q <- s
    }
    if (!switched && steps >= switch_steps && slow_run(lanczos, lambda_min, rho, tolerance, switch_cost)) {
      switched <- TRUE
      preconditioner <- block_preconditioner(design, root_v, col_ss, block_size)
      if (is.null(preconditioner)) return(NULL)
      lanczos <- correlation_lanczos(preconditioner, p, 1e-10 / preconditioner$floor)
      lambda_min <- NULL
      r <- gradient()
      s <- preconditioner$solve(r)
      rho <- sum(r * s)
      q <- s
    }
    # Past 1e-10·tolerance the bound holds for any λ_min the rank test
    # accepts: the fit is done (or exact), and only the other run goes on.
    fitting <- rho > 1e-10 * tolerance
    steps <- steps + 1L
    directions <- cbind(if (fitting) q, if (is.null(lambda_min)) lanczos$q)
    product <- gram_product(design, directions, v)
    if (is.null(lambda_min)) {
      lanczos <- lanczos_step(lanczos, product$product[, ncol(directions)], preconditioner)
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
    s <- preconditioner$solve(r)
    rho_next <- sum(r * s)
    q <- s + (rho_next / rho) * q
    rho <- rho_next
  }
  NULL
}

# Whether the run with D is forecast to need more than `cost` steps yet
# (see least_squares_cg()): (√κ/4)·log(ρ/(λ_min·tolerance)), with κ and
# λ_min from the eigenvalue run, λ_min its converged value once there is one.
slow_run <- function(lanczos, lambda_min, rho, tolerance, cost) {
  smallest <- if (is.null(lambda_min)) lanczos$smallest else lambda_min
  if (!(smallest > 0) || !(rho > 0)) return(FALSE)
  sqrt(lanczos$largest / smallest) / 4 * log(rho / (smallest * tolerance)) > cost
}

# The diagonal preconditioner D: M⁻¹r = D⁻¹r, the start M^{1/2}·g of the
# eigenvalue run, and the bound min_b λ_min(C_b) = 1 of its one-column
# blocks (see least_squares_cg()).
diagonal_preconditioner <- function(col_ss) {
  list(solve = function(r) r / col_ss, root = function(g) sqrt(col_ss) * g, floor = 1)
}

# The block-diagonal preconditioner M over consecutive blocks of `size`
# columns, read a block at a time (a file-backed x reads only those
# columns), or NULL when a block is collinear or nearly so. With
# M_b = R_bᵀR_b and U = blockdiag(R_b⁻¹), M⁻¹r = U·Uᵀr and the start of the
# eigenvalue run is Rᵀg, whose transform Uᵀ·Rᵀg is g.
block_preconditioner <- function(design, root_v, col_ss, size) {
  p <- design$cols()
  starts <- seq.int(1L, p, by = size)
  inverse <- factor <- vector("list", length(starts))
  floor <- 1
  for (k in seq_along(starts)) {
    idx <- starts[k]:min(p, starts[k] + size - 1L)
    block <- crossprod(root_v * design$columns(idx - 1L))
    scale <- 1 / sqrt(col_ss[idx])
    smallest <- min(eigen(block * outer(scale, scale), symmetric = TRUE, only.values = TRUE)$values)
    floor <- min(floor, smallest)
    if (!(floor >= 1e-10)) return(NULL)
    factor[[k]] <- tryCatch(chol(block), error = function(err) NULL)
    if (is.null(factor[[k]])) return(NULL)
    inverse[[k]] <- backsolve(factor[[k]], diag(length(idx)))
  }
  U <- Matrix::bdiag(inverse)
  R <- Matrix::bdiag(factor)
  list(solve = function(r) as.vector(U %*% Matrix::crossprod(U, r)),
       root = function(g) as.vector(Matrix::crossprod(R, g)),
       floor = floor)
}

# The start of preconditioned conjugate gradients on G·u = M^{1/2}·g, for
# the Lanczos tridiagonal matrix of M^{-1/2} G M^{-1/2} that their
# coefficients give, with M the preconditioner (see least_squares_cg()); a
# smallest eigenvalue below `collinear` ends the run.
correlation_lanczos <- function(preconditioner, p, collinear = 1e-10) {
  u <- (seq_len(p) * 0.6180339887498949) %% 1
  r <- preconditioner$root(stats::qnorm(pmin(pmax(u, 1e-9), 1 - 1e-9)))
  s <- preconditioner$solve(r)
  rho <- sum(r * s)
  list(r = r, q = s, rho = rho, rho_start = rho, diagonal = numeric(0), off = numeric(0), previous = 0,
       status = "running", smallest = NA_real_, largest = NA_real_, collinear = collinear)
}

# One step of that run, given G·q for its direction q. With step lengths αₖ
# and direction updates βₖ the tridiagonal matrix is
#
#   T_kk = 1/αₖ + β_{k−1}/α_{k−1},   T_{k,k+1} = √βₖ/αₖ.
#
# The status becomes "converged" (with `smallest` and `largest` the extreme
# eigenvalues of T) once the residual is below 1e-4 of its start, or
# "collinear" as soon as the smallest is below the run's threshold.
lanczos_step <- function(state, Gq, preconditioner) {
  curvature <- sum(state$q * Gq)
  if (!(curvature > 0)) {
    state$status <- "collinear"
    return(state)
  }
  alpha <- state$rho / curvature
  state$r <- state$r - alpha * Gq
  s <- preconditioner$solve(state$r)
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
  values <- eigen(T, symmetric = TRUE, only.values = TRUE)$values
  state$smallest <- min(values)
  state$largest <- max(values)
  if (state$smallest < state$collinear) {
    state$status <- "collinear"
  } else if (state$rho <= 1e-8 * state$rho_start) {
    state$status <- "converged"
  }
  state
}
