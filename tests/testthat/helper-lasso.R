# Weighted lasso with box bounds,
#   argmin over L <= beta <= U of 1/2 beta'Q beta - beta'z + sum(D * |beta|),
# solved by coordinate descent: each coordinate's problem is one-dimensional
# and convex, so its minimiser is the soft-thresholded value clipped to the
# box. Zeros and bound values come out exactly.
solve_box_lasso <- function(Q, z, D, L = rep(-Inf, length(z)), U = rep(Inf, length(z))) {
  p <- length(z)
  beta <- numeric(p)
  for (sweep in 1:100000) {
    change <- 0
    for (i in seq_len(p)) {
      r <- z[i] - sum(Q[i, -i] * beta[-i])
      b <- sign(r) * max(abs(r) - D[i], 0) / Q[i, i]
      b <- min(max(b, L[i]), U[i])
      change <- max(change, abs(b - beta[i]))
      beta[i] <- b
    }
    if (change < 1e-14) break
  }
  beta
}

random_spd <- function(p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(3 * p * p), 3 * p)
  crossprod(X) / (3 * p) + diag(0.5, p)
}

# A lasso whose solution has a chosen form: pick beta and a score g = z - Q beta
# satisfying the optimality conditions strictly, set z = Q beta + g, then solve
# the lasso on z from scratch. G is the gradient Q beta - z at the solution.
designed_fit <- function(Q, beta, g, D, L, U) {
  z <- drop(Q %*% beta) + g
  solved <- solve_box_lasso(Q, z, D, L, U)
  stopifnot(max(abs(solved - beta)) < 1e-9)
  list(Q = Q, z = z, beta = solved, G = drop(Q %*% solved) - z, D = D, L = L, U = U)
}

# Every kind of coordinate, including bounds that exclude zero: active with
# L > 0 and with U < 0, and held at a negative upper or positive lower bound.
box_fit <- function() {
  D <- c(1, 0.8, 1.2, 1, 0.5, 1, 1.1, 0.9, 1, 1.3)
  L <- c(-Inf, -2, 0.5, -Inf, -1, 0, -Inf, 0.7, -1, -1.5)
  U <- c(Inf, 3, 4, -0.3, 1, Inf, -0.5, Inf, 2, 1)
  beta <- c(1.2, -0.8, 1.5, -1, 0, 0, -0.5, 0.7, 2, -1.5)
  g <- c(D[1], -D[2], D[3], -D[4], 0.3 * D[5], -2, -D[7] + 0.5, D[8] - 0.6, D[9] + 0.6, -D[10] - 0.5)
  designed_fit(random_spd(10, 11), beta, g, D, L, U)
}

# Bounds that all straddle zero, some infinite, with the zero coordinates that
# have one side cut (U = 0 or L = 0), both cut, or an infinite weight.
straddle_fit <- function() {
  D <- c(1, 0.8, 0.5, 1, 1, 1, Inf, 1, 1.3)
  L <- c(-Inf, -2, -1, 0, -1, 0, -Inf, -1, -1.5)
  U <- c(Inf, 3, 1, Inf, 0, 0, Inf, 2, 1)
  beta <- c(1.2, -0.8, 0, 0, 0, 0, 0, 2, -1.5)
  g <- c(D[1], -D[2], 0.3 * D[3], -2, 2, 0.4, 5, D[8] + 0.6, -D[9] - 0.5)
  designed_fit(random_spd(9, 12), beta, g, D, L, U)
}

unbounded_fit <- function(p = 8, seed = 13) {
  Q <- random_spd(p, seed)
  set.seed(seed)
  beta <- c(1.1, -0.7, 0.9, rep(0, p - 3))
  g <- c(1, -1, 1, runif(p - 3, -0.9, 0.9))
  designed_fit(Q, beta, g, rep(1, p), rep(-Inf, p), rep(Inf, p))
}

# The selection event written out densely in base R from the optimality
# conditions: beta_E(z) = W z_E - c keeps its signs and the bounds that can
# bind on its side of zero, and the inactive scores g(z) = S z + d stay in
# the intervals allowed at their held values.
reference_event <- function(beta, Q, D, L, U, tol = 1e-6) {
  p <- length(beta)
  zero <- abs(beta) <= tol
  at_lower <- beta <= L + tol
  at_upper <- beta >= U - tol
  E <- which(!(zero | at_lower | at_upper))
  Ec <- setdiff(seq_len(p), E)
  s <- sign(beta[E])
  held <- ifelse(zero, 0, ifelse(at_upper, U, L))[Ec]
  lo <- ifelse(zero, ifelse(L < -tol, -D, -Inf), ifelse(at_upper, ifelse(U < 0, -D, D), -Inf))[Ec]
  hi <- ifelse(zero, ifelse(U > tol, D, Inf), ifelse(at_upper, Inf, ifelse(L > 0, D, -D)))[Ec]
  W <- solve(Q[E, E, drop = FALSE])
  beta_fix <- numeric(p)
  beta_fix[Ec] <- held
  q_fix <- drop(Q %*% beta_fix)
  c_E <- drop(W %*% (q_fix[E] + D[E] * s))
  coef_map <- matrix(0, length(E), p)
  coef_map[, E] <- W
  S <- -Q[Ec, E, drop = FALSE] %*% coef_map
  S[, Ec] <- S[, Ec] + diag(1, length(Ec))
  c_full <- numeric(p)
  c_full[E] <- c_E
  d <- drop(Q %*% c_full)[Ec] - q_fix[Ec]

  rows <- list()
  b <- numeric(0)
  add <- function(row, rhs) {
    rows[[length(rows) + 1]] <<- row
    b <<- c(b, rhs)
  }
  for (i in seq_along(E)) add(-s[i] * coef_map[i, ], -s[i] * c_E[i])
  for (j in seq_along(E)) {
    Lj <- L[E[j]]
    Uj <- U[E[j]]
    if (s[j] > 0) {
      if (is.finite(Uj)) add(coef_map[j, ], Uj + c_E[j])
      if (is.finite(Lj) && Lj > 0) add(-coef_map[j, ], -Lj - c_E[j])
    } else {
      if (is.finite(Lj)) add(-coef_map[j, ], -Lj - c_E[j])
      if (is.finite(Uj) && Uj < 0) add(coef_map[j, ], Uj + c_E[j])
    }
  }
  for (k in seq_along(Ec)) {
    if (is.finite(hi[k])) add(S[k, ], hi[k] - d[k])
    if (is.finite(lo[k])) add(-S[k, ], d[k] - lo[k])
  }
  A <- if (length(rows)) do.call(rbind, rows) else matrix(0, 0, p)
  list(A = A, b = b, E = E - 1L, E_c = Ec - 1L, s_E = s, v_Ec = held, W = W, S = S)
}

event_of <- function(fit, ...) {
  lasso_post_selection_constraints(fit$beta, fit$G, fit$Q, fit$D, fit$L, fit$U, ...)
}

coords_of <- function(fit, event = event_of(fit), Q_diag = numeric(0)) {
  selection_coordinates_cpp(event$score, fit$z, fit$beta, fit$G, Q_diag)
}

# Which coordinates are active with which sign, and where the others are held.
selection_key <- function(beta, L, U, tol = 1e-9) {
  zero <- abs(beta) <= tol
  at_upper <- !zero & beta >= U - tol
  at_lower <- !zero & !at_upper & beta <= L + tol
  ifelse(zero, "0", ifelse(at_upper, "U", ifelse(at_lower, "L", ifelse(beta > 0, "+", "-"))))
}

# Schur complements Q_jj - Q_jE Q_EE^-1 Q_Ej computed densely.
dense_schur <- function(Q, E, J) {
  E <- E + 1L
  J <- J + 1L
  W <- solve(Q[E, E, drop = FALSE])
  vapply(J, function(j) Q[j, j] - drop(Q[j, E, drop = FALSE] %*% W %*% Q[E, j]), numeric(1))
}
