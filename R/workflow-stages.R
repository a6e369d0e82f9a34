# The stages of a fit, one path for every response family.
#
#   prepare    selective_lasso(): the arguments checked, the design held once
#              and the data put in standardized units (the family's `units`);
#   randomize  randomize_stage(): ω, κ times the null information in the row
#              space of the design, or τ isotropic;
#   solve      solve_stage(): proximal Newton steps on the randomized
#              problem, each a weighted lasso on the design, then one polish
#              to its exact KKT conditions, whose status (active set, signs,
#              bounds) the event is built from;
#   model      model_stage(): the refit on the selected variables, the
#              dispersion, and Q, Σ and the statistic Z as weighted Gram
#              operators on the same design;
#   event, infer  selection_inference() (workflow.R);
#   report     report_fit() (workflow.R).
#
# The linear model is the identity-link, unit-variance family: its working
# weights are the prior weights, its working response is y, one Newton step
# is exact, its refit is least squares and σ² plays the dispersion. So the
# same stages fit it; what differs between families lives in the family
# objects of workflow-family.R.

# What flows from one stage to the next is a stage object: a named list made
# by one constructor, which checks that every field the later stages read is
# there and gives it the class "dorvemat_<kind>", so that a reader (and a
# debugger) sees what a value is and where it was made:
#
#   units     the data in standardized units (data_units() and the family's `units`);
#   problem   the randomized problem (randomized_problem());
#   solution  the polished solution with its status (solution_stage());
#   model     the refit and the Gaussian model of the statistic (model_stage());
#   event     the selection event (event_stage()).
new_stage <- function(kind, fields, required) {
  absent <- setdiff(required, names(fields))
  if (length(absent)) {
    stop("internal error: the ", kind, " stage lacks ", paste(absent, collapse = ", "), call. = FALSE)
  }
  structure(fields, class = paste0("dorvemat_", kind))
}

# The randomized problem in standardized units:
#
#   minimise  F(a, β) = Σ_i v_i·ℓ(y_i, o_i + a + x̃_iᵀβ) + Σ_j pen_j |β_j| − ωᵀβ + ½ Σ_j ε_j β_j²
#
# over an unpenalized intercept a and the slopes within their box, ℓ the
# family's negative log-likelihood of one observation (½(y − η)² for the
# linear model), v the prior weights, o the offset, pen_j = Σv·λ·α·D_j
# (glmnet's scale: its objective is the weighted mean of ℓ plus
# λ Σ D_j (α|β_j| + (1 − α)β_j²/2)) and ε_j the ridge, a fraction of the
# mean diagonal of X̃ᵀVX̃ plus, for the elastic net (α < 1), its quadratic
# penalty Σv·λ·(1 − α)·D_j (in these units; see randomized_problem()). ε is one number for the lasso and a vector of
# length p for the elastic net; the code reads it either way (ridge_at()).
fit_standardized <- function(units, settings) {
  sigma <- settings$family$noise_scale(units, settings)
  randomization <- randomize_stage(units, settings, sigma$sigma)
  # A cross-validated λ is chosen on a randomized copy of y drawn after ξ,
  # so that ξ is the same whatever the rule (see workflow-lambda.R).
  cv <- NULL
  if (identical(settings$lambda_rule$source, "cv")) {
    cv <- cv_lambda(units, settings, randomization)
    settings$lambda <- cv[[settings$lambda_rule$rule]]
  }
  problem <- randomized_problem(units, settings, randomization)
  sol <- solve_stage(problem, settings$solver)
  model <- model_stage(problem, sol, randomization, sigma)
  screen <- settings$screen
  if (!is.null(screen)) screen$threshold <- screen$threshold / units$penalty_unit
  inference <- selection_inference(problem, sol, model, screen, settings, units$names, units$x_scale)
  c(inference, list(beta = sol$beta, lambda = problem$lambda, cv = cv, sigma = model$sigma,
                    sigma_method = model$sigma_method, solver = settings$solver, sol = sol, model = model))
}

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
  n <- design$rows()
  p <- design$cols()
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
  n <- design$rows()
  p <- design$cols()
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
  new_stage("problem", list(design = design, x = units$x, units = units, y = units$y, family = family,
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
       Q = exact$Q, Z_noisy = exact$Z_noisy,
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

# The randomized problem at (a, β): the linear predictor η = o + a + X̃β,
# the means and (with `value`) the objective F. The product X̃β reads only
# the columns of the non-zero coefficients.
objective_point <- function(problem, a, beta, value = TRUE) {
  eta <- problem$offset + a + problem$design$multiply(beta)
  list(a = a, beta = beta, eta = eta, mu = problem$family$linkinv(eta),
       value = if (value) problem$family$nll(problem$y, eta, problem$weights) + sum(problem$pen * abs(beta)) -
         sum(problem$omega * beta) + sum(problem$eps * beta^2) / 2)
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
  design <- problem$design
  y <- problem$y
  family <- problem$family
  p <- design$cols()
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
  iterations <- 0L
  passes <- 0
  for (newton in seq_len(max_newton)) {
    a <- point$a
    beta <- point$beta
    derivatives <- family$derivatives(y, point$eta, weights)
    w <- derivatives$weights
    w_sum <- sum(w)
    if (!(w_sum > 0)) break
    residual <- derivatives$gradient
    g_a <- if (intercept) sum(residual) else 0
    if (newton == 1L) {
      g_beta <- -(problem$null_score + problem$omega)
      m <- problem$null_m
      H_beta <- 0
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
      if (kkt <= 1e-10 * scale) break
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
  polished <- polish_stage(problem, point$a, point$beta)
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
    design_recentred(problem$design, problem$design$center() + problem$design$scale() * m)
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
# A model without an intercept whose Hessian in η is an operator H (Cox's)
# takes the step of (X_FᵀHX_F + εI)Δb = −r_b, with X_FᵀHX_F from H applied to
# the few free columns.
newton_step <- function(XF, w, eps, r_a, r_b, hessian = NULL) {
  if (!is.null(hessian)) {
    if (!ncol(XF)) return(list(a = 0, b = numeric(0)))
    HX <- matrix(vapply(seq_len(ncol(XF)), function(j) hessian$multiply(XF[, j]), numeric(nrow(XF))), nrow(XF))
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

# The Gaussian model of the statistic Z that the event and the inference
# read, in units of σ (see selection_inference()).
#
# For the linear model it is exact: Z = X̃ᵀVỹ (the randomization's pass gave
# it) with covariance σ²·X̃ᵀVX̃, Q = X̃ᵀVX̃ + εI, Z + ω the randomized data, and
# Cov(ω) = κσ²X̃ᵀVX̃ (or τ²I).
#
# For a likelihood it is the large-sample model at the refit on the selected
# set E. Let (ā, β̄) be the refit (β̄ zero off E), μ̄ its means and W = v·V(μ̄)
# its working weights. The intercept is a nuisance parameter, profiled out:
# with the design centred in the W metric, X̌ = X̃ − 1·mᵀ, m = X̃ᵀw / Σw, the
# information of the slopes is X̌ᵀWX̌. Near the refit the score of the slopes
# with the intercept at its optimum for β is X̃ᵀ(v∘(y − μ(β))) ≈
# X̌ᵀ(v∘(y − μ̄)) − X̌ᵀWX̌(β − β̄), so the KKT conditions of the randomized
# problem,
#
#   X̃ᵀ(v∘(μ(β̂) − y)) − ω + εβ̂ + s = 0,   s in the subdifferential of Σ pen_j|β_j|,
#
# read, to first order, Qβ̂ − (Z + ω) + s = 0 with
#
#   Q = X̌ᵀWX̌ + εI,   Z = X̌ᵀWX̌β̄ + X̌ᵀ(v∘(y − μ̄)),
#
# exactly the KKT conditions of the linear model with this Q and Z. The
# selection event is therefore affine in Z + ω. Z_E = X̌_EᵀWX̌_E β̄_E and
# Z_{−E} = X̌_{−E}ᵀWX̌_E β̄_E + X̌_{−E}ᵀ(v∘(y − μ̄)) are smooth functions of the
# refit and the inactive scores, which are jointly asymptotically Gaussian
# with covariance φ·X̌ᵀWX̌ (Σ, φ the dispersion); ω is independent with
# covariance κ times the null information. The refit contrast Σ_EE⁻¹ e_k on
# Z_E (see target_contrasts()) returns β̄ exactly: the estimate of a selected
# variable is its coefficient in glm(), and a screened-in variable j gets the
# one-step Newton estimate of its coefficient in the refit on E ∪ {j}, which
# is asymptotically equivalent. The randomized data are read as
# Z_noisy = Qβ̂ − G with G the exact gradient of the smooth part at the
# polished solution, so that the linearized KKT conditions hold exactly at
# the observed point and the data lie in their own selection event.
model_stage <- function(problem, sol, randomization, sigma) {
  # The refit's coefficients are identifiable only when the selected columns
  # are linearly independent: checked here once, before any family refits.
  check_identifiable(problem$design, sol$status$E, integer(0), problem$units$names)
  new_stage("model", problem$family$model(problem, sol, randomization, sigma),
            c("Q", "Sigma", "Z", "Z_noisy", "sigma", "refit", "gram_block", "constraints"))
}
