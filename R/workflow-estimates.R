# Selection-adjusted point estimates of one target.
#
# The selective law of the estimate T of a target θ is N(θ, sd²) times the
# selection weight w(t), discretised on the grid that the selective interval
# uses: n points (n even) over `width` standard deviations on either side of
# the observed value t_obs, which therefore lies midway between two points.
# In the standardized coordinate u = (t − t_obs)/sd and with the standardized
# parameter s = (θ − t_obs)/sd the law is the exponential family
#
#   P_s(U = u_k) ∝ exp(−u_k²/2 + log w(t_k) + s·u_k),
#
# whose sufficient statistic is U and whose natural parameter is s (up to the
# factor 1/sd² and a shift, θ/sd² is the natural parameter of T). Its mean
# E_s[U] and its upper tail P_s(U > 0) both increase with s, so each of the
# two estimates below is the single root of a monotone equation:
#
# * the selective maximum-likelihood estimate solves E_s[U] = 0, the
#   likelihood equation of an exponential family (the mean of the law equals
#   the observation). The observed information about θ is Var_θ(T)/sd⁴, so
#   its standard error is sd²/√Var_θ(T) = sd/√Var_s(U); without selection
#   Var(U) = 1 and it is the naive standard error sd;
# * the selective median-unbiased estimate solves P_s(U > 0) = ½, i.e.
#   P_θ(T ≥ t_obs | selection) = ½ (no grid point equals t_obs).
#
# Both lie inside the equal-tailed selective interval [L, U] at any usual
# level. For the median-unbiased estimate this is monotonicity alone: the
# interval's ends solve P_θ(T > t_obs) = α/2 and 1 − α/2 on the same grid.
# For the maximum-likelihood estimate it follows from log-concavity: the
# selection weight is the Gaussian measure of the slice at t of the convex set
# {(t, θ̄): θ̄·e ≤ r(t)} (linear inequalities), hence log-concave in t by
# Prékopa's theorem, and so is the law of T. A log-concave law puts mass at
# least 1/e on either side of its mean. At θ = L, P(T > t_obs) = α/2 < 1/e,
# so the mean cannot exceed t_obs; at θ = U symmetrically it cannot fall
# below it; the mean increases with θ, so its root lies in [L, U] whenever
# the level exceeds 1 − 2/e ≈ 0.26.
#
# Working in u and s makes the estimates equivariant under the units of the
# law: the computation sees only the grid in units of sd and the weight on
# it. The normalising sums are taken with the largest exponent removed (log-
# sum-exp), so that parameters far in the tails, where the law piles up on
# the first or last grid points, stay finite.

# The discretised law on the interval's grid: the standardized points u and
# the log base weights −u²/2 + log w(t).
estimate_grid <- function(law) {
  n_grid <- law$n_grid + law$n_grid %% 2
  u <- seq(-law$width, law$width, length.out = n_grid)
  t <- law$estimate + law$sd * u
  # The family counts weights below 1e-16 as 1e-16; the same floor here keeps
  # the estimates on exactly the law the interval and p-value use.
  weight <- pmax(weight_function(law$lines, law$bar_s)(t), 1e-16)
  list(u = u, log_base = -u^2 / 2 + log(weight))
}

# Probabilities of the grid points at standardized parameter s.
tilted_probabilities <- function(grid, s) {
  log_p <- grid$log_base + s * grid$u
  p <- exp(log_p - max(log_p))
  p / sum(p)
}

# The root in s of an increasing function of s (the mean or the upper tail,
# minus its target value). The bracket starts at ±1 and doubles; both
# functions leave any bounded range as |s| grows, since the law then piles up
# on the last or the first grid point.
increasing_root <- function(f) {
  stats::uniroot(f, c(-1, 1), extendInt = "upX", tol = 1e-10, maxiter = 1000)$root
}

#' Selection-adjusted estimates from a selective law
#'
#' @param law a selective law as kept by a fit (\code{fit$laws[[k]]}): a list
#'   with \code{estimate}, \code{sd}, \code{lines}, \code{bar_s}, \code{width}
#'   and \code{n_grid}.
#' @return A list with \code{mle} (the selective maximum-likelihood
#'   estimate), \code{mle_se} (its standard error from the observed
#'   information) and \code{median_unbiased}, in the units of the law.
#' @noRd
law_estimates <- function(law) {
  grid <- estimate_grid(law)
  mean_u <- function(s) sum(tilted_probabilities(grid, s) * grid$u)
  upper_tail <- function(s) {
    p <- tilted_probabilities(grid, s)
    sum(p[grid$u > 0]) - 0.5
  }
  s_mle <- increasing_root(mean_u)
  p <- tilted_probabilities(grid, s_mle)
  centred <- grid$u - sum(p * grid$u)
  var_u <- sum(p * centred^2)
  s_median <- increasing_root(upper_tail)
  list(
    mle = law$estimate + law$sd * s_mle,
    mle_se = law$sd / sqrt(var_u),
    median_unbiased = law$estimate + law$sd * s_median
  )
}
