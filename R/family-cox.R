# Cox's proportional hazards model for survival times.
#
# The response is, for each observation, an exit time t_i, whether it is an
# event (1) or a censoring (0), optionally an entry time a_i (counting-
# process data Surv(start, stop, event): time-varying covariates, delayed
# entry) and a stratum. The model says the hazard of observation i is
# λ_s(t)·exp(η_i) with an unspecified baseline λ_s for each stratum s, so
# only differences of η within a stratum matter and the model has no
# intercept. Its loss is the negative log partial likelihood with Efron's
# (coxph()'s default) or Breslow's (glmnet's) handling of tied event times,
#
#   L(η) = Σ_g w̄_g Σ_{k<d_g} log(Σ_{i∈R_g} v_i e^{η_i} − (k/d_g)·Σ_{i∈D_g} v_i e^{η_i}) − Σ_i v_i δ_i η_i
#
# (Breslow's drops the second sum), g over the distinct event times of each
# stratum, R_g = {i in its stratum : a_i < t_g ≤ t_i} the risk set, D_g its
# d_g events of mean weight w̄_g. Its value, gradient and Hessian in η are
# computed in C++ (src/cox.h), the Hessian as an O(n) operator that is never
# formed. glmnet's Cox objective is L/n + λ·pen (L/Σv with weights), so λ is
# on its scale through pen = Σv·λ·D as for the other families.
#
# `ties` chooses the partial likelihood of the selection, the inference and
# the refit alike; `strata`, one value per observation, stratifies it (as
# strata() in a formula or glmnet's stratifySurv() response do).
cox_family <- function(dispersion = NULL, ties = NULL, strata = NULL) {
  refuse_dispersion(dispersion, " (the cox dispersion is 1)")
  ties <- check_ties(ties)
  new_selective_family(list(
    family = "cox", intercept = FALSE, identity = FALSE, ties = ties,
    # The relative hazard; the stages read means only through `derivatives`.
    linkinv = exp,
    nll = function(y, eta, weights) cox_evaluate(y, eta, weights, hessian = FALSE)$value,
    # The gradient of L in η, the diagonal of its Hessian (the working
    # weights of the inner weighted lasso, as in glmnet's coxnet) and the
    # Hessian itself for the exact Newton steps, as a function that applies
    # it to a block of columns.
    derivatives = function(y, eta, weights) cox_derivatives(y, eta, weights),
    # The value and the derivatives from one pass over the risk sets.
    evaluate = function(y, eta, weights) {
      f <- cox_derivatives(y, eta, weights)
      list(value = f$value, derivatives = f)
    },
    # The proximal Newton steps of the randomized problem in one native call
    # (src/cox_newton.h), over the risk sets kept for the response.
    proximal_newton = function(problem, beta, first, settle, kkt, max_newton) {
      cox_proximal_newton(problem$design, cox_risk_sets_of(problem$y, problem$weights), problem$offset,
                          problem$omega, problem$pen, problem$eps, problem$lower, problem$upper,
                          problem$null_score, problem$kkt_scale, beta, first, settle, kkt, max_newton)
    },
    # The cross-validation's whole path over a grid of lambda in one native
    # call (src/cox_path.h), with glmnet's rules for its early end.
    lasso_path = function(design, y, weights, offset, linear, pen, eps, lower, upper, lambda, own_grid, control) {
      cox_lasso_path(design, cox_risk_sets_of(y, weights), offset, linear, pen, eps, lower, upper, lambda, own_grid,
                     control$mnlam, control$devmax, control$fdev)
    },
    null_intercept = function(y, weights, offset) 0,
    check_y = function(y, n, weights = NULL) list(y = cox_response(y, n, ties, strata), weights = weights),
    # strata() terms were taken out of the formula's terms (formula_specials())
    # and come with the response.
    check_frame = function(frame) invisible(),
    check_settings = likelihood_settings(),
    dispersion = 1,
    units = cox_units,
    draw_xi = own_stream_xi(centred = FALSE),
    noise_scale = unit_noise,
    model = function(problem, sol, randomization, sigma) {
      refit <- cox_refit(problem$design, problem$y, sol$status$E + 1L, problem$units$names,
                         problem$weights, problem$offset)
      cox_model(problem, sol, refit, randomization$kappa)
    },
    scores = cox_scores,
    # The partial likelihood's score residuals have no hat matrix.
    leverage = FALSE,
    no_solution = function(problem) {
      stop("the randomized Cox lasso has no usable solution at lambda = ", signif(problem$lambda_user, 4),
           ": its linear predictor runs off (the variables the penalty lets in order the randomized events ",
           "perfectly, or nearly so, within their risk sets), where the large-sample approximation of the ",
           "inference does not hold. Use a larger `lambda` or a smaller `kappa`", cox_offset_hint(problem$offset),
           call. = FALSE)
    },
    naive = likelihood_naive(FALSE),
    report_refit = cox_report_refit,
    mean_response = function(units) 0,
    # The times and status, which the targets and simulations read (the risk
    # sets and the baseline hazard).
    observed = function(units) units$y,
    targets = cox_targets,
    # A Cox model has no intercept and no mean: its truth is the linear
    # predictor (the log relative hazards), centred.
    truth_mean = function(eta, y_mean, weights) eta - mean(eta),
    simulate = function(mean, noise_sd = NULL, weights = NULL, observed = NULL) {
      simulate_survival(mean, observed, weights)
    },
    # A case weight w is w subjects, each with its own time: whole weights
    # are simulated as that many rows (see design_check()).
    frequency_rows = TRUE,
    simulation_noise = no_simulation_noise("cox"),
    # The cross-validated λ's data: the response as it is, the linear term
    # of the second randomization (ξ'/v) and the offset.
    cv_args = function(units, shift) list(y = units$y, linear = shift, offset = units$eta_offset),
    # predict.coxph()'s names of the linear predictor and the relative risk.
    predict_types = c(lp = "link", risk = "response"),
    labels = list(naive = "coxph()", coefficient = "coefficient (log hazard ratio)", ratio = "hazard ratio",
                  exponentiate = TRUE, response = "a survival time")
  ))
}

# An offset whose spread puts e^offset of one row far above the rest of its
# risk sets makes that row fail with probability near 1 in every risk set it
# is in: no finite coefficients then fit the events it does not have.
cox_offset_hint <- function(offset) {
  if (is.null(offset) || !(diff(range(offset)) > 20)) return("")
  paste0("; or the `offset` (from ", signif(min(offset), 4), " to ", signif(max(offset), 4), ") makes relative ",
         "risks e^offset so far apart that single rows dominate their risk sets: check its scale")
}

# The Hessian comes as a function that applies it to a block of columns
# (the few free columns of a Newton step), which makes no operator handle.
cox_derivatives <- function(y, eta, weights) {
  sets <- cox_risk_sets_of(y, weights)
  f <- sets$derivatives(eta)
  list(value = f$value, gradient = f$gradient, weights = f$diagonal,
       hessian = function(X) sets$hessian_block(eta, X), mu = exp(eta))
}

# The partial likelihood of the response `y` made by cox_response() (a
# response without the "ties" attribute, kept by a fit of an earlier
# version, used Breslow's): value, gradient, Hessian diagonal and, unless
# `hessian` is FALSE, the Hessian as an operator handle, which on small data
# costs R more than the evaluation.
cox_evaluate <- function(y, eta, weights, hessian = TRUE) {
  sets <- cox_risk_sets_of(y, weights)
  if (hessian) sets$likelihood(eta) else sets$derivatives(eta)
}

# The risk sets of a response and its weights. They are built once and kept
# for the next evaluation: a fit evaluates the partial likelihood at many
# linear predictors of the same data, and sorting the times costs more than
# an evaluation.
cox_risk_sets_of <- function(y, weights) {
  if (is.null(cox_cache$sets) || !identical(cox_cache$y, y) || !identical(cox_cache$weights, weights)) {
    columns <- colnames(y)
    ties <- attr(y, "ties")
    sets <- cox_risk_sets(y[, "time"], y[, "status"], weights,
                          start = if ("start" %in% columns) y[, "start"],
                          strata = if ("strata" %in% columns) as.integer(y[, "strata"]),
                          ties = if (is.null(ties)) "breslow" else ties)
    assign("sets", sets, envir = cox_cache)
    assign("y", y, envir = cox_cache)
    assign("weights", weights, envir = cox_cache)
  }
  cox_cache$sets
}

cox_cache <- new.env(parent = emptyenv())

# Standardized units of a Cox fit: the columns as for the other families;
# the response keeps its times and status, which have no unit that the fit
# uses (the partial likelihood depends on the times only through their
# order), and the penalty converts only through the common column scale
# when `standardize = FALSE`.
#
# An offset enters the relative risks as e^offset; one so far from the rest
# of its stratum that the relative risks of a risk set leave the range of
# doubles (several hundred units) cannot be computed with, and is refused.
cox_units <- function(x, y, standardize, names, weights = NULL, offset = NULL, moments = NULL) {
  units <- likelihood_units(x, y[, "status"], standardize, names, weights, offset, moments)
  units$y <- y
  at_offset <- cox_evaluate(y, units$offset, units$weights, hessian = FALSE)
  if (!all(is.finite(c(at_offset$value, at_offset$gradient, at_offset$diagonal)))) {
    arg_error("`offset` spans ", signif(diff(range(units$offset)), 3), " units: relative risks e^offset that ",
              "far apart leave the range of double precision numbers in a risk set; give an offset ",
              "that spans less (a few hundred units at most)")
  }
  # Every event alone in its risk set (strata of one observation, or entry
  # times that leave no one else at risk): the partial likelihood does not
  # depend on the coefficients.
  if (!any(at_offset$diagonal > 0)) {
    arg_error("`y` carries no information for the partial likelihood: no event has another observation ",
              "at risk beside it", if ("strata" %in% colnames(y)) " in its stratum (are the strata too fine?)")
  }
  units$penalty_unit <- if (standardize) 1 else units$x_scale[1]
  units
}

# Minimises L(o + Xβ) − cᵀβ over β by Newton's method with step halving,
# with the exact information XᵀHX (X has the few columns of a selected set).
# With c = 0 this is the maximum partial likelihood estimate that coxph()
# computes; with c = Xᵀ∇L(η*) it is the root of E[score | risk sets] = 0
# under a true linear predictor η* (see cox_targets()). NULL when the
# estimate is not finite: the partial likelihood keeps increasing as some
# combination of the columns orders the events perfectly within their risk
# sets (monotone likelihood), which shows as a linear predictor that runs
# off or a Newton iteration that does not settle.
cox_newton <- function(X, y, weights, offset, c = numeric(ncol(X))) {
  k <- ncol(X)
  beta <- numeric(k)
  sets <- cox_risk_sets_of(y, weights)
  at <- function(b) {
    eta <- offset + drop(X %*% b)
    f <- sets$derivatives(eta)
    f$eta <- eta
    f$objective <- f$value - sum(c * b)
    f
  }
  f <- at(beta)
  if (!k) return(list(beta = beta, likelihood = f, information = matrix(0, 0, 0)))
  for (iteration in seq_len(100)) {
    score <- drop(crossprod(X, f$gradient)) - c
    HX <- sets$hessian_block(f$eta, X)
    information <- crossprod(X, HX)
    R <- tryCatch(chol(information), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    if (all(abs(score) <= 1e-10 * sqrt(diag(information)) + 1e-13 * max(1, abs(f$value)))) {
      return(list(beta = beta, likelihood = f, information = information))
    }
    step <- -backsolve(R, forwardsolve(t(R), score))
    t <- 1
    repeat {
      trial <- at(beta + t * step)
      if (is.finite(trial$objective) && trial$objective <= f$objective + 1e-12 * max(1, abs(f$objective))) break
      t <- t / 2
      if (t < 1e-10) return(NULL)
    }
    beta <- beta + t * step
    f <- trial
    if (max(abs(X %*% beta)) > 40) return(NULL)
  }
  NULL
}

# The refit on the selected set E: the maximum partial likelihood estimate
# of the Cox model on the selected columns of X̃ (the fit's handling of ties,
# strata, entry times, prior weights and offset), as survival::coxph()
# computes it.
cox_refit <- function(design, y, E, names, weights, offset) {
  fit <- cox_newton(design$columns(E - 1L), y, weights, offset)
  if (is.null(fit)) {
    stop("the Cox refit on the selected variables ", paste(format_columns(names, E), collapse = ", "),
         " has no finite coefficients (they order the events perfectly within their risk sets, so the ",
         "partial likelihood keeps increasing); use a larger `lambda` or fewer variables", cox_offset_hint(offset),
         call. = FALSE)
  }
  # The partial likelihood at the refit with its Hessian as an operator, for
  # the information operators of the model.
  list(E = E, beta = fit$beta, likelihood = cox_evaluate(y, fit$likelihood$eta, weights))
}

# The Gaussian model of the statistic for a Cox fit: the large-sample
# argument of likelihood_model() without an intercept and with the exact,
# non-diagonal information. With β̄ the refit (zero off E), η̄ its linear
# predictor and H̄ the Hessian of L at η̄, the score of the randomized
# problem near the refit is −X̃ᵀ∇L(η̄) − X̃ᵀH̄X̃(β − β̄), so its KKT conditions
# read Qβ̂ − (Z + ω) + s = 0 to first order with
#
#   Q = X̃ᵀH̄X̃ + εI,   Z = X̃ᵀH̄X̃β̄ − X̃ᵀ∇L(η̄),
#
# Z asymptotically Gaussian with covariance Σ = X̃ᵀH̄X̃ (the partial
# likelihood's information; the dispersion is 1). Q and Σ are the design's
# congruence operators with the Hessian operator in the middle: a product
# costs two passes over x and O(n) for H̄, no p × p matrix is formed.
#
# The randomization is ω = X̃ᵀξ, ξ ~ N(0, R), R = κ·diag(d), d the diagonal
# of the null Hessian, so Cov(ω) = X̃ᵀRX̃, a known Gaussian law. The noise
# statistic of a contrast v (see row_space_record()) is θ̄ = Σ t_i ξ_i / r_i
# with t = H̄X̃v, Cov(θ̄, ω) = X̃ᵀt = Σv; the sum runs over the rows with
# r_i > 0, and a row with d_i = 0 (censored before the first event, in no
# risk set of an event) has a zero row of H̄, so t_i = 0 and ξ_i = 0 there.
#
# θ̄ is read off the randomization actually drawn, ξ, so that it is exactly
# N(0, a) and independent of the data. The randomized data in the
# coordinates of ξ (Z_noisy − Z = X̃ᵀξ_obs, since Z_noisy = Qβ̂ − G with G the
# exact gradient X̃ᵀ∇L(η̂) − ω + εβ̂ of the smooth part at the polished
# solution) are ξ_obs = ξ + ρ with ρ = H̄X̃(β̂ − β̄) − (∇L(η̂) − ∇L(η̄)), the
# remainder of the linearization; ρ then stays in the part of Z_noisy − Z
# that the inference conditions on (ω − γ̄θ̄), which still holds the observed
# data in their own event. Read through ξ_obs instead, ρ would be divided by
# the r_i, and d_i is small for the earliest times, where the refit's
# Hessian is not when the effects are strong: in simulations with p > n
# that pushed θ̄ by several of its standard deviations and the selective
# intervals below their level.
cox_model <- function(problem, sol, refit, kappa) {
  design <- problem$design
  p <- problem$p
  bar <- refit$likelihood
  H <- bar$hessian
  Q <- design_congruence(design, H, problem$eps)
  # Σ's diagonal is never read: its products alone are computed.
  Sigma <- design_congruence(design, H, 0, diagonal = FALSE)
  beta_bar <- numeric(p)
  beta_bar[refit$E] <- refit$beta
  Z <- Sigma$multiply(beta_bar) - design$multiply_transpose(bar$gradient)
  Z_noisy <- Q$multiply(sol$beta) - sol$gradient
  r <- kappa * problem$null_weights
  keep <- r > 0
  constraints <- function(Z, Z_noisy) {
    list(compute_contrast = function(v) {
      t <- H$multiply(design$multiply(v))
      row_space_record(v, t[keep], design$multiply_transpose(t), Z, Z_noisy - Z, r[keep], problem$xi[keep])
    }, compute_contrasts = function(etas) {
      # The block's products with the design through the columns it
      # touches, and X̃ᵀ(H̄X̃V) in one pass over x.
      XV <- contrast_block_products(design, etas)
      if (is.null(XV)) return(NULL)
      V <- as.matrix(etas)
      t <- operator_multiply_block(H, as.matrix(XV))
      cov <- design$multiply_transpose_block(t)
      lapply(seq_len(ncol(V)), function(k) {
        row_space_record(V[, k], t[keep, k], cov[, k], Z, Z_noisy - Z, r[keep], problem$xi[keep])
      })
    })
  }
  list(Q = Q, Sigma = Sigma, Z = Z, Z_noisy = Z_noisy, sigma = 1,
       sigma_method = "cox family, dispersion 1", refit = refit,
       gram_block = function(S) {
         XS <- design$columns(S)
         crossprod(XS, operator_multiply_block(H, XS))
       },
       constraints = constraints)
}

# True targets of a Cox fit for a true linear predictor η* (log relative
# hazards, the fit's offset included; a constant in η* does not matter). The target of a selected set
# E is the coefficient vector θ_E of the working Cox model on E that solves
# the expected score equations given the observed risk sets,
#
#   Σ_g D_g·(Σ_{i∈R_g} π*_{g,i} x_i − x̄_g(θ_E)) = 0,
#
# where π*_{g,i} = v_i e^{η*_i} / Σ_{j∈R_g} v_j e^{η*_j} is the true conditional
# probability that the event at t_g is observation i and x̄_g(θ) the mean of
# x_E over R_g under the working model: the working model that best
# reproduces the true model's choice of who fails at each event time (the
# Kullback-Leibler projection of the partial likelihood). It is
# X_Eᵀ∇L(X_Eθ) = X_Eᵀ∇L(η*) with ∇L the gradient of the negative log partial
# likelihood, solved by cox_newton(). When E contains every variable with a
# non-zero coefficient, θ_E is the true coefficient vector on E, whatever
# the censoring; a variable outside the truth then has target 0. A
# screened-in variable's target is its coefficient in the working model on
# E plus itself. On the original scale of x.
cox_targets <- function(object, mean, x) {
  y <- object$response
  if (is.null(y)) {
    arg_error("`object` does not record its survival times (it was made by an earlier version of ",
              "dorvemat); refit it")
  }
  weights <- if (is.null(object$weights)) rep(1, length(mean)) else object$weights
  offset <- if (is.null(object$offset)) numeric(length(mean)) else object$offset
  truth <- cox_evaluate(y, mean, weights, hessian = FALSE)$gradient
  model_targets(object, function(cols) {
    X <- as.matrix(x[, cols, drop = FALSE])
    X <- X - rep(colMeans(X), each = nrow(X))
    fit <- cox_newton(X, y, weights, offset, c = drop(crossprod(X, truth)))
    if (is.null(fit)) rep(NA_real_, length(cols)) else fit$beta
  })
}
