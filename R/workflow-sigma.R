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
  n <- design$rows()
  p <- design$cols()
  if (n >= 2 * (p + 1) && n - p - 1 >= 10) {
    # p is at most about n/2 here, so the n x p matrix of X̃ is affordable.
    decomposition <- qr(design$columns(seq_len(p) - 1L))
    residual <- qr.resid(decomposition, y)
    sigma <- sqrt(sum(residual^2) / (n - 1 - decomposition$rank))
    if (!(sigma > 0)) stop("cannot estimate `sigma`: the least-squares fit is exact; give `sigma`", call. = FALSE)
    return(list(sigma = sigma, method = "least squares residuals"))
  }
  lambda0 <- sqrt(log(max(p, 2)) / n)
  sigma <- sqrt(mean(y^2))
  # The lasso of the scaled lasso penalizes every standardized coefficient
  # alike: on X̃ with weights s_j/sd_j when X̃'s columns are not standardized.
  weight <- units$x_sd / units$x_scale
  z <- design$multiply_transpose(y)
  for (iteration in seq_len(50)) {
    beta <- lasso_cd(design, z, n * lambda0 * sigma * weight, 0)$beta
    residual <- y - design$multiply(beta)
    updated <- sqrt(mean(residual^2))
    converged <- abs(updated - sigma) <= 1e-5 * sigma
    sigma <- updated
    if (converged || sigma == 0) break
  }
  df <- n - 1 - sum(beta != 0)
  if (df < 1 || !(sigma > 0)) {
    stop("cannot estimate `sigma`: the scaled lasso fits the data exactly; give `sigma`", call. = FALSE)
  }
  list(sigma = sqrt(sum(residual^2) / df), method = "scaled lasso residuals")
}
