# The inner solvers of a proximal Newton step (see inner_lasso() in
# solve.R), each for the weighted lasso
#
#   minimise  ½ βᵀHβ − zᵀβ + Σ_j pen_j |β_j|   subject to  lower ≤ β ≤ upper,
#
# with H = X̌ᵀWX̌ + diag(ε), and the status and KKT rules of the lasso that the
# polish (polish_stage()) and the event share. The polish solves the KKT
# equations on the active set exactly, so that the classification of
# coordinates into active and inactive never hinges on a solver's stopping
# rule.

# The lasso on the standardized design X̃ = (x − 1cᵀ)·diag(1/s):
#
#   minimise ½‖r − X̃β̃‖² + ½ Σ_j ε_j β̃_j² + Σ_j pen_j |β̃_j|   over lower ≤ β̃ ≤ upper,
#
# solved by glmnet on the user's own x, which it centres itself through its
# intercept (dense or sparse), so that no centred copy of x is made here.
# glmnet's objective is (1/(2n))‖r − a − xb‖² + λ_g·Σ pf_j·[(1 − α)/2·b_j² +
# α·|b_j|]. With the columns standardized (s the standard deviations, which
# glmnet's own standardization uses too) glmnet's internal coefficients are
# β̃ itself; otherwise s is one common scale, b = β̃/s, and the penalty on
# |β̃_j| = s·|b_j| and the ridge scale by s and s². glmnet normalises the
# penalty factors to sum to p, so they are passed in that form. The ridge
# of glmnet is multiplied by the penalty factors too, a difference that the
# exact polish below removes. The elastic net's ridge ε_j = ε₀ + Σv·λ(1 − α)D_j
# is glmnet's own quadratic penalty (plus the tiny ε₀): with one ridge, the
# mean of the ε_j, and the penalty factors of the l1 part, glmnet's α comes
# out as the user's up to ε₀, and its ridge as λ(1 − α)D_j. Returns β̃.
lasso_solution <- function(units, response, pen, eps, lower = -Inf, upper = Inf) {
  n <- units$design$rows()
  p <- units$design$cols()
  s <- units$x_scale
  standardize <- units$standardize
  # glmnet scales its weights to sum to n, so its loss is ½Σv(…)²/Σv.
  total <- sum(units$weights)
  l1 <- if (standardize) pen / total else pen * s / total
  ridge <- mean(if (standardize) eps / total else eps * s[1]^2 / total)
  strength <- mean(l1)
  lambda_g <- strength + ridge
  # A path that glmnet could not finish it reports with a warning and a
  # truncated path: that is a failure of this solver, which the caller
  # handles (another solver takes the step), not news for the user.
  unfinished <- FALSE
  fit <- withCallingHandlers(
    glmnet::glmnet(units$x, response, family = "gaussian", intercept = TRUE, weights = units$weights,
                   standardize = standardize, alpha = strength / lambda_g,
                   penalty.factor = l1 / strength,
                   lower.limits = rep_len(lower, p) / s, upper.limits = rep_len(upper, p) / s,
                   thresh = 1e-14, maxit = 1e6,
                   # glmnet is fastest along a decreasing path with warm
                   # starts; only the last point is ours.
                   lambda = lambda_g * exp(seq(log(20), 0, length.out = 12))),
    warning = function(w) {
      unfinished <<- TRUE
      invokeRestart("muffleWarning")
    })
  b <- as.numeric(fit$beta[, ncol(fit$beta)])
  if (unfinished || length(fit$lambda) != 12 || length(b) != p) {
    stop("glmnet did not reach a solution at the requested lambda", call. = FALSE)
  }
  b * s
}

# Proximal gradient (FISTA with restarts) on the Q operator: each iteration
# costs one application of Q = XᵀX + diag(ε). The step is 1/L with L the largest
# eigenvalue of Q, found by power iteration. The proximal map of
# pen·|β| + indicator[lower, upper] is soft thresholding followed by clipping,
# because lower ≤ 0 ≤ upper.
solve_lasso_operator <- function(problem, max_iter = 20000L, tol = 1e-9) {
  Z_noisy <- problem$Z_noisy
  p <- length(Z_noisy)
  Q_apply <- problem$Q$multiply
  v <- rep(1, p) / sqrt(p)
  L <- 0
  for (k in seq_len(100)) {
    w <- Q_apply(v)
    L_new <- sqrt(sum(w^2))
    v <- w / L_new
    if (abs(L_new - L) <= 1e-6 * L_new) break
    L <- L_new
  }
  L <- 1.01 * L_new
  pen <- problem$pen
  prox <- function(u) pmin(pmax(sign(u) * pmax(abs(u) - pen / L, 0), problem$lower), problem$upper)
  beta <- rep(0, p)
  mom <- beta
  t_k <- 1
  scale <- max(abs(Z_noisy), 1)
  for (iter in seq_len(max_iter)) {
    grad <- Q_apply(mom) - Z_noisy
    beta_new <- prox(mom - grad / L)
    t_next <- (1 + sqrt(1 + 4 * t_k^2)) / 2
    step <- beta_new - beta
    # Restart the momentum when it points uphill (O'Donoghue and Candès).
    if (sum((mom - beta_new) * step) > 0) {
      t_next <- 1
      mom <- beta_new
    } else {
      mom <- beta_new + ((t_k - 1) / t_next) * step
    }
    beta <- beta_new
    t_k <- t_next
    if (max(abs(step)) * L <= tol * scale) break
  }
  list(beta = beta, iterations = iter)
}

# Coordinates of a solution by status: free (strictly inside its box and
# non-zero), or held at 0, at its lower or at its upper bound. Solutions are
# sparse, so the status is kept as short index sets rather than a label per
# coordinate: `free` with the signs `sgn` of those coordinates, `lower` and
# `upper`; every other coordinate is held at 0. Each vector of length p that
# the polish makes is garbage for R's collector, and on a wide design that
# garbage, not the arithmetic, is what repeated fits pay for.
coordinate_status <- function(beta, lower, upper) {
  nz <- which(beta != 0)
  b <- beta[nz]
  at_lower <- b <= lower[nz]
  at_upper <- b >= upper[nz]
  free <- nz[!at_lower & !at_upper]
  list(free = free, sgn = sign(beta[free]), lower = nz[at_lower], upper = nz[at_upper])
}

# The coefficients that a status holds fixed: the bound of each coordinate at
# a bound, 0 elsewhere (the free coordinates are filled in by the caller).
held_coefficients <- function(status, lower, upper, p) {
  beta <- numeric(p)
  beta[status$lower] <- lower[status$lower]
  beta[status$upper] <- upper[status$upper]
  beta
}

# One update of the guessed status in the KKT polish, given the solution of
# the stationarity equations for the current guess and the gradient G of the
# smooth part there (the score is g = −G): NULL when the guess is consistent,
# otherwise the new status. Free coordinates that changed sign are held at 0
# and those that left their box are moved onto it; held ones whose score is
# outside their subgradient interval (beyond `slack`) are freed, with the
# sign of the side they left by.
update_lasso_status <- function(status, beta, G, pen, lower, upper, slack) {
  free <- status$free
  b <- beta[free]
  wrong_sign <- free[sign(b) != status$sgn]
  above <- free[b >= upper[free]]
  below <- free[b <= lower[free]]
  # A coordinate held at zero leaves its interval [−pen, pen] (opened towards
  # a bound at zero) only where |score| > pen + slack: one pass over all
  # coordinates finds those few, and the rest is worked out on them alone.
  outside <- which(!(abs(G) <= pen + slack))
  zero <- outside[!outside %in% c(free, status$lower, status$upper)]
  held <- subgradient_excess(zero, status$upper, status$lower, G, pen, lower, upper)
  up_out <- zero[held$zero_up > slack]
  down_out <- zero[held$zero_down > slack]
  at_up <- status$upper
  at_low <- status$lower
  leave_up <- at_up[held$at_upper > slack]
  leave_low <- at_low[held$at_lower > slack]
  if (!length(c(wrong_sign, above, below, up_out, down_out, leave_up, leave_low))) return(NULL)
  # A coordinate that changed sign goes to 0 even when it also crossed a
  # bound; one at both bounds (a box [0, 0]) is held at the lower.
  to_upper <- setdiff(above, c(wrong_sign, below))
  to_lower <- setdiff(below, wrong_sign)
  stay <- !free %in% c(wrong_sign, above, below)
  free <- c(free[stay], up_out, down_out, leave_low, leave_up)
  sgn <- c(status$sgn[stay], rep(c(1, -1, -1, 1), lengths(list(up_out, down_out, leave_low, leave_up))))
  o <- order(free)
  list(free = free[o], sgn = sgn[o], lower = sort(c(setdiff(at_low, leave_low), to_lower)),
       upper = sort(c(setdiff(at_up, leave_up), to_upper)))
}

# Largest violation of the KKT conditions at beta, with G = Qβ − Z_noisy.
# A coordinate at zero violates them only where |G| exceeds its penalty, so
# after one pass over all coordinates the work is on the non-zero ones and on
# those few (a NaN gradient is kept among them, and makes the result NaN).
kkt_violation <- function(beta, G, pen, lower, upper) {
  nz <- which(beta != 0)
  b <- beta[nz]
  free <- nz[b > lower[nz] & b < upper[nz]]
  v_free <- abs(G[free] + pen[free] * sign(beta[free]))
  zero <- which(!(abs(G) <= pen))
  zero <- zero[beta[zero] == 0]
  held <- subgradient_excess(zero, nz[b >= upper[nz]], nz[b <= lower[nz]], G, pen, lower, upper)
  max(c(0, v_free, unlist(held)))
}

# The subgradient rule of the penalty on the box, written once: how far the
# score g = −G of a held coordinate lies outside the interval that keeps it
# held (positive when it does, by that much). A coordinate held at 0 stays
# while g ∈ [−pen_j, pen_j], the interval opened to +∞ (−∞) when 0 is also
# its upper (lower) bound, since the box then holds it on that side; one
# held at its upper bound stays while g ≥ pen_j (the penalty's pull back is
# beaten) and one at its lower bound while g ≤ −pen_j. `zero`, `at_upper`
# and `at_lower` are 1-based positions.
subgradient_excess <- function(zero, at_upper, at_lower, G, pen, lower, upper) {
  g <- -G[zero]
  hi <- pen[zero]
  hi[upper[zero] <= 0] <- Inf
  lo <- -pen[zero]
  lo[lower[zero] >= 0] <- -Inf
  list(zero_up = g - hi, zero_down = lo - g,
       at_upper = pen[at_upper] + G[at_upper], at_lower = pen[at_lower] - G[at_lower])
}

# Prior weights for the native solver: NULL when they are all 1, so that an
# unweighted fit takes the solver's unweighted path.
weighted_only <- function(weights) if (all(weights == 1)) NULL else weights

