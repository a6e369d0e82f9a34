# The randomized problem at (a, β): the linear predictor η = o + a + X̃β,
# the means and (with `value`) the objective F. The product X̃β reads only
# the columns of the non-zero coefficients.
#
# With the value come the loss's derivatives at the point, from one
# evaluation of the family's loss (Cox's partial likelihood gives both from
# one pass over its risk sets), which the next Newton step reads.
objective_point <- function(problem, a, beta, value = TRUE) {
  eta <- problem$offset + a + problem$design$multiply(beta)
  f <- if (value) problem$family$evaluate(problem$y, eta, problem$weights)
  list(a = a, beta = beta, eta = eta, mu = problem$family$linkinv(eta),
       value = if (value) f$value + sum(problem$pen * abs(beta)) - sum(problem$omega * beta) +
         sum(problem$eps * beta^2) / 2,
       derivatives = f$derivatives)
}

# The ridge of the coordinates j: ε is one number for the lasso, one per
# coordinate for the elastic net.
ridge_at <- function(eps, j) if (length(eps) == 1L) eps else eps[j]

# The gradient of the smooth part of F at a point: in the slopes
# X̃ᵀg − ω + ε∘β (one pass over x), in the intercept Σ g_i, with g the
# family's gradient in η (v∘(μ − y) for a GLM); no intercept for Cox's model.
objective_gradient <- function(problem, a, beta) {
  point <- objective_point(problem, a, beta, value = FALSE)
  residual <- problem$family$derivatives(problem$y, point$eta, problem$weights)$gradient
  list(mu = point$mu, slopes = problem$design$multiply_transpose(residual) - problem$omega +
         problem$eps * beta, intercept = if (problem$family$intercept) sum(residual) else 0)
}

# The randomized problem is solved by proximal Newton steps (Lee, Sun and
# Saunders, 2014), then polished to its exact KKT conditions.
#
# At the current point, with working weights w = v∘μ'(η) (the variance for a
# canonical link), the second-order model of the smooth part in (Δa, Δβ) is
#
#   ½‖Δa·1 + X̃Δβ‖²_W + g_a·Δa + g_βᵀΔβ   (+ the ridge, exact),
#
# g the gradient. Minimising over Δa profiles the intercept out:
# Δa = −g_a/Σw − mᵀΔβ with m = X̃ᵀw/Σw, and what is left is the quadratic
# ½ΔβᵀX̌ᵀWX̌Δβ + (g_β − m·g_a)ᵀΔβ in the design X̌ = X̃ − 1mᵀ centred in the
# W metric, which is held over the same x in place (only its centre moves).
# The step's slopes b = β + Δβ minimise that model plus the penalty on the
# box: a weighted lasso
#
#   minimise ½ bᵀHb − zᵀb + Σ pen_j |b_j|,   H = X̌ᵀWX̌ + diag(ε),  z = Hβ − (g_β − m·g_a),
#
# solved by the inner solver (inner_lasso()). The step is damped until the
# objective falls by a quarter of the decrease the model predicts,
# D = g_aΔa + g_βᵀΔβ + pen·(|b| − |β|) ≤ 0, which makes every step a descent
# step however far the data are from the model (large effects, counts of any
# size, fitted means near their limits). The objective is strictly convex
# for ε > 0, so the iteration converges to its unique minimiser. Newton's
# steps are taken on the weights the working response would divide by,
# never on the working response itself, so a weight that underflows to zero
# costs nothing. For the linear model the second-order model is the
# objective itself: the first step is the solution.
#
# The first step starts from the intercept-only fit (a₀, 0), where the
# randomization's pass over x has already given X̃ᵀ(v∘(y − μ₀)) and m.
solve_stage <- function(problem, solver = "cd", max_newton = 100L) {
  # A family with the steps in compiled code takes them in one call.
  if (solver == "cd" && !is.null(problem$family$proximal_newton)) {
    native <- solve_native(problem, max_newton)
    if (!is.null(native)) return(native)
  }
  design <- problem$design
  y <- problem$y
  family <- problem$family
  p <- problem$p
  pen <- problem$pen
  eps <- problem$eps
  weights <- problem$weights
  # The linear model's step is exact, so it needs neither the objective (for
  # a line search) nor a test of the start: on a wide design each would make
  # several vectors of length p for nothing.
  exact_step <- family$identity
  # Without an intercept there is nothing to profile out.
  intercept <- family$intercept
  point <- objective_point(problem, problem$null_intercept, numeric(p), value = !exact_step)
  scale <- problem$kkt_scale
  kkt <- Inf
  last_signs <- NULL
  iterations <- 0L
  passes <- 0
  first <- TRUE
  # Whether the polish may take over once the signs have settled (see below);
  # not again after a polish from there has failed.
  settle <- TRUE
  repeat {
    early <- FALSE
    for (newton in seq_len(max_newton)) {
      a <- point$a
      beta <- point$beta
      derivatives <- if (is.null(point$derivatives)) family$derivatives(y, point$eta, weights) else point$derivatives
      w <- derivatives$weights
      w_sum <- sum(w)
      if (!(w_sum > 0)) break
      residual <- derivatives$gradient
      g_a <- if (intercept) sum(residual) else 0
      if (first) {
        g_beta <- -(problem$null_score + problem$omega)
        m <- problem$null_m
        H_beta <- 0
        first <- FALSE
      } else {
        # X̃β is the linear predictor less the offset and the intercept.
        fitted <- point$eta - problem$offset - a
        # X̃ᵀ(v∘(μ − y)), X̃ᵀw and X̃ᵀ(w∘X̃β) share one pass over x.
        block <- design$multiply_transpose_block(cbind(residual, w, w * fitted, deparse.level = 0))
        g_beta <- block[, 1] - problem$omega + eps * beta
        if (intercept) {
          m <- block[, 2] / w_sum
          # Hβ = X̌ᵀW X̌β + ε∘β with X̌β = X̃β − (mᵀβ)·1.
          m_beta <- sum(m * beta)
          H_beta <- block[, 3] - m_beta * block[, 2] - m * (sum(w * fitted) - m_beta * w_sum) + eps * beta
        } else {
          m <- NULL
          H_beta <- block[, 3] + eps * beta
        }
      }
      g <- if (is.null(m)) g_beta else g_beta - m * g_a
      if (!exact_step) {
        kkt <- max(kkt_violation(beta, g, pen, problem$lower, problem$upper), abs(g_a))
        # Derivatives that are no longer numbers: the linear predictor has left
        # the range where the family's means can be computed.
        if (is.na(kkt)) stop_no_solution(problem)
        if (kkt <= 1e-10 * scale) break
        # Once the signs have settled near the optimum, the polish's exact
        # Newton steps on the active set finish faster than more proximal
        # steps, whose working weights may only approximate the Hessian
        # (Cox's diagonal).
        signs <- sign(beta)
        early <- settle && kkt <= 1e-6 * scale && identical(signs, last_signs)
        if (early) break
        last_signs <- signs
      }
      b <- inner_lasso(problem, m, w, H_beta - g, beta, solver)
      iterations <- iterations + 1L
      if (is.null(b$beta)) break
      passes <- b$passes
      # The linear model's quadratic model is exact: the step is the solution.
      if (exact_step) {
        point <- list(a = a - g_a / w_sum - (if (is.null(m)) 0 else sum(m * (b$beta - beta))),
                      beta = b$beta, eta = NULL)
        kkt <- 0
        break
      }
      step_beta <- b$beta - beta
      step_a <- if (intercept) -g_a / w_sum - sum(m * step_beta) else 0
      decrease <- g_a * step_a + sum(g_beta * step_beta) + sum(pen * (abs(b$beta) - abs(beta)))
      if (!(decrease < 0)) break
      t <- 1
      # Near the optimum the predicted decrease falls below the rounding of the
      # objective itself (a sum of n terms), where Armijo's test cannot see it:
      # the full Newton step is then taken, as it is exact to second order.
      exact <- -decrease <= 1e-10 * max(1, abs(point$value))
      repeat {
        trial <- objective_point(problem, a + t * step_a, beta + t * step_beta)
        if (is.finite(trial$value) && (exact || trial$value <= point$value + 0.25 * t * decrease)) break
        t <- t / 2
        if (t < 1e-12) break
      }
      if (t < 1e-12) break
      point <- trial
      # A descent that carries the linear predictor past any finite effect is
      # running off towards infinity: no later step would bring it back.
      if (saturated(problem, point$eta)) break
    }
    # Short of the tolerance, the polish can still finish a solution that
    # rounding stopped near its optimum; one that is far from it has run off.
    if (!(kkt <= 1e-6 * scale) || saturated(problem, point$eta)) stop_no_solution(problem)
    # A polish from a point where the signs only seemed to have settled may
    # fail; the proximal steps then go on to the full tolerance.
    polished <- if (early) tryCatch(polish_stage(problem, point$a, point$beta), error = function(e) NULL) else
      polish_stage(problem, point$a, point$beta)
    if (!is.null(polished)) break
    settle <- FALSE
  }
  polished$iterations <- if (exact_step) passes else iterations
  polished
}

# The weighted lasso of one Newton step, min ½bᵀHb − zᵀb + Σ pen_j|b_j| on the
# box with H = X̌ᵀWX̌ + diag(ε) over the design centred at m, from `start`:
#
#   "cd"        the package's coordinate descent on x in place (dense or
#               sparse, weighted, warm started; from 0 along a path of
#               penalties);
#   "glmnet"    glmnet's coordinate descent, for the linear model with the
#               randomization in the row space, where z = X̃ᵀV(ỹ + ξ/v) is the
#               lasso on the response ỹ + ξ/v (elsewhere, coordinate descent);
#   "operator"  proximal gradient on the H operator.
#
# Coordinate descent can stall where H is nearly singular along a direction
# the penalty leaves almost free (exact copies of a column, which the tiny
# ridge barely separates) or where the scores are near the largest double;
# it then reports failure, and the step is handed to glmnet (or, without a
# response, to proximal gradient), whose answer the polish makes exact.
# Returns the step's slopes (NULL when no solver could take it) and the
# solver's passes.
inner_lasso <- function(problem, m, w, z, start, solver) {
  family <- problem$family
  # For the linear model W = V and X̃ is centred in the V metric already.
  centred <- if (is.null(m)) problem$design else
    recentred_design(problem$design, problem$units$x_center + problem$units$x_scale * m)
  from_zero <- all(start == 0)
  glmnet_possible <- family$identity && problem$row_space && from_zero && length(start) >= 2
  cd <- function() {
    fit <- lasso_cd(centred, z, problem$pen, problem$eps, problem$lower, problem$upper,
                    weights = weighted_only(w), start = if (!from_zero) start)
    list(beta = fit$beta, passes = fit$passes)
  }
  glmnet <- function() {
    xi_v <- problem$xi / problem$weights
    list(beta = lasso_solution(problem$units, problem$y + xi_v, problem$pen, problem$eps,
                               problem$lower, problem$upper), passes = NA_integer_)
  }
  operator <- function() {
    fit <- solve_lasso_operator(list(Q = centred$gram(w, problem$eps), Z_noisy = z, pen = problem$pen,
                                     lower = problem$lower, upper = problem$upper))
    list(beta = fit$beta, passes = fit$iterations)
  }
  if (solver == "glmnet" && !glmnet_possible) solver <- "cd"
  fallback <- function(e) tryCatch(operator(), error = function(e) list(beta = NULL))
  switch(solver,
    cd = tryCatch(cd(), error = function(e) {
      if (glmnet_possible) tryCatch(glmnet(), error = fallback) else fallback(e)
    }),
    glmnet = tryCatch(glmnet(), error = function(e) tryCatch(cd(), error = fallback)),
    operator = operator()
  )
}

# Exact KKT polish of the randomized problem: for a guessed status of every
# coordinate (free with a fixed sign, or held at 0 or at a bound) the
# stationarity equations of the free coordinates and the intercept,
#
#   Σ v(μ − y) = 0,   [X̃ᵀ(v∘(μ − y))]_j − ω_j + ε_jβ_j + pen_j·sign_j = 0  (j free),
#
# are the gradient of a smooth strictly convex function of (a, β_F), solved by
# damped Newton steps to rounding accuracy (one step for the linear model).
# The Hessian [1 X̃_F]ᵀW[1 X̃_F] + diag(ε_F) on the slopes is solved with the
# intercept profiled out (newton_step()), so that it stays positive definite
# however small the weights of saturated observations are. The Newton steps
# read only the free columns (the held coordinates enter η as a fixed
# offset); the full gradient, one pass over x, then checks the held
# coordinates against their subgradient intervals and the guess is updated
# (update_lasso_status). Started from the proximal Newton solution, the
# guess is almost always right at once.
polish_stage <- function(problem, a, beta, zero_tol = 1e-8, max_rounds = 50L) {
  design <- problem$design
  y <- problem$y
  family <- problem$family
  weights <- problem$weights
  pen <- problem$pen
  omega <- problem$omega
  lower <- problem$lower
  upper <- problem$upper
  eps <- problem$eps
  scale <- problem$kkt_scale
  # Tiny coefficients are set to 0 and the rest clipped to the box; both
  # touch only the non-zero coordinates, as 0 is inside every box.
  nz <- which(beta != 0)
  beta[nz[abs(beta[nz]) <= zero_tol]] <- 0
  nz <- nz[beta[nz] != 0]
  beta[nz] <- pmin(pmax(beta[nz], lower[nz]), upper[nz])
  status <- coordinate_status(beta, lower, upper)
  intercept <- family$intercept
  exact <- family$identity
  for (round in seq_len(max_rounds)) {
    free <- status$free
    # The free coordinates start from their values of the last round (0 or
    # the bound for those just freed).
    b <- beta[free]
    beta <- held_coefficients(status, lower, upper, length(beta))
    # The held coordinates: a fixed part of η and of the objective (those at
    # 0 add nothing to it).
    at_bound <- c(status$lower, status$upper)
    offset <- problem$offset + (if (length(at_bound)) design$multiply(beta) else 0)
    b_bound <- beta[at_bound]
    held_value <- sum(pen[at_bound] * abs(b_bound) - omega[at_bound] * b_bound +
                        ridge_at(eps, at_bound) / 2 * b_bound^2)
    XF <- design$columns(free - 1L)
    eps_F <- ridge_at(eps, free)
    linear_F <- pen[free] * status$sgn - omega[free]
    eta_of <- function(a, b) offset + a + drop(XF %*% b)
    # The objective on the face where the free coordinates keep their signs.
    face_value <- function(a, b) {
      family$nll(y, eta_of(a, b), weights) + sum(linear_F * b) + sum(eps_F * b^2) / 2 + held_value
    }
    best <- Inf
    for (newton in seq_len(100)) {
      eta <- eta_of(a, b)
      derivatives <- family$derivatives(y, eta, weights)
      residual <- derivatives$gradient
      r_a <- if (intercept) sum(residual) else 0
      r_b <- drop(crossprod(XF, residual)) + linear_F + eps_F * b
      size <- max(abs(c(r_a, r_b)))
      if (size <= 1e-13 * scale || size >= best) break
      best <- size
      step <- newton_step(XF, derivatives$weights, eps_F, r_a, r_b, derivatives$hessian)
      if (is.null(step)) break
      if (exact) {
        a <- a + step$a
        b <- b + step$b
        next
      }
      value <- face_value(a, b)
      t <- 1
      repeat {
        b_try <- b + t * step$b
        a_try <- a + t * step$a
        value_try <- face_value(a_try, b_try)
        if ((is.finite(value_try) && value_try <= value + 1e-10 * max(1, abs(value))) || t < 1e-8) break
        t <- t / 2
      }
      if (!is.finite(value_try)) break
      a <- a_try
      b <- b_try
    }
    beta[free] <- b
    # The linear model's gradient is Qβ − (Z + ω), from the Gram operator,
    # which reads the design's kept columns of a small active set instead
    # of making a pass over x.
    grad <- if (exact) list(slopes = problem$Q$multiply(beta) - problem$Z_noisy, intercept = 0) else
      objective_gradient(problem, a, beta)
    G <- grad$slopes
    status_new <- update_lasso_status(status, beta, G, pen, lower, upper, 1e-9 * scale)
    if (is.null(status_new)) {
      kkt <- max(kkt_violation(beta, G, pen, lower, upper), abs(grad$intercept))
      if (!(kkt <= 1e-8 * scale)) stop_no_solution(problem)
      return(solution_stage(beta, unname(a), grad$mu, G, status, round, kkt))
    }
    status <- status_new
  }
  stop_no_solution(problem)
}

# The Newton step (Δa, Δb) of the face problem: the solution of
#
#   [Σw     wᵀX_F        ] [Δa]     [r_a]
#   [X_FᵀW  X_FᵀWX_F + diag(ε)] [Δb] = −[r_b],
#
# with the intercept profiled out: m = X_FᵀW1/Σw, (X_FᵀWX_F − Σw·mmᵀ + εI)Δb =
# −(r_b − m·r_a), Δa = −(r_a/Σw + mᵀΔb). The reduced matrix is the Gram
# matrix of X_F centred in the W metric plus diag(ε) (ε one number or one per
# free coordinate), positive definite for ε > 0 however many weights are zero. NULL when every weight is zero (no
# observation carries information) or the reduced matrix is not numerically
# positive definite.
#
# A model without an intercept whose Hessian in η is an operator H (Cox's;
# an operator handle, or a function that applies it to a block of columns)
# takes the step of (X_FᵀHX_F + εI)Δb = −r_b, with X_FᵀHX_F from H applied to
# the few free columns.
newton_step <- function(XF, w, eps, r_a, r_b, hessian = NULL) {
  if (!is.null(hessian)) {
    if (!ncol(XF)) return(list(a = 0, b = numeric(0)))
    HX <- if (is.function(hessian)) hessian(XF) else operator_multiply_block(hessian, XF)
    H <- crossprod(XF, HX)
    diag(H) <- diag(H) + eps
    R <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    return(list(a = 0, b = -backsolve(R, forwardsolve(t(R), r_b))))
  }
  w_sum <- sum(w)
  if (!(w_sum > 0)) return(NULL)
  if (!ncol(XF)) return(list(a = -r_a / w_sum, b = numeric(0)))
  m <- drop(crossprod(XF, w)) / w_sum
  centred <- XF - rep(m, each = nrow(XF))
  H <- weighted_crossprod(centred, w)
  diag(H) <- diag(H) + eps
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  db <- -backsolve(R, forwardsolve(t(R), r_b - m * r_a))
  list(a = -(r_a / w_sum + sum(m * db)), b = db)
}

# XᵀWX for W = diag(w). With unit weights (the linear model without prior
# weights) it is crossprod(X), one symmetric product (BLAS's syrk: the same
# sums as the general product, half of them, and without its scan of a
# second operand), which on the tall blocks of a large selected set costs a
# fraction of crossprod(X, X * w).
weighted_crossprod <- function(X, w) {
  if (all(w == 1)) crossprod(X) else crossprod(X, X * w)
}

# The randomized problem has no usable solution. For a likelihood its
# minimiser lies so far out that fitted means reach their limits (the
# randomized responses are separated, or nearly so, by the variables the
# penalty lets in), and the linear approximation that the inference rests on
# does not hold there. For the linear model the design is too nearly
# singular along a direction the penalty leaves free for the ridge to hold.
stop_no_solution <- function(problem) problem$family$no_solution(problem)

# The solution stage: the polished solution and its status, computed once
# here and read by the model, the event and the report: `free` (1-based,
# non-zero and strictly inside the box) with their signs `sgn`, `lower` and
# `upper` (held at a bound), and E, the 0-based selected set (every non-zero
# coordinate).
solution_stage <- function(beta, intercept, mu, gradient, status, rounds, kkt) {
  status$E <- which(beta != 0) - 1L
  new_stage("solution", list(beta = beta, intercept = intercept, mu = mu, gradient = gradient, status = status,
                             rounds = rounds, kkt = kkt),
            c("beta", "intercept", "gradient", "status", "kkt"))
}

# A linear predictor more than 40 units from the intercept-only fit's (a
# factor e^40 ≈ 2e17 on the odds or the mean) is beyond any finite effect
# that data can show: the solution has run off towards infinity, held only
# by the ridge. The linear model has no such limit.
saturated <- function(problem, eta) {
  !problem$family$identity && max(abs(eta - problem$offset - problem$null_intercept)) > 40
}
