# The stages of a fit, one path for every response family, each in its own
# file:
#
#   prepare    selective_lasso() (workflow.R; prepare*.R): the arguments
#              checked, the design held once and the data put in
#              standardized units (the family's `units`);
#   randomize  randomize_stage() (randomize.R): ω, κ times the null
#              information in the row space of the design, or τ isotropic;
#   solve      solve_stage() (solve.R, solve-inner.R): proximal Newton steps
#              on the randomized problem, each a weighted lasso on the
#              design, then one polish to its exact KKT conditions, whose
#              status (active set, signs, bounds) is passed on;
#   model      model_stage() (model.R, and the family's `model`): the refit
#              on the selected variables, the dispersion, and Q, Σ and the
#              statistic Z as weighted Gram operators on the same design;
#   event      event_stage() (event.R): the selection event;
#   infer      infer_stage() (infer*.R): every target's law and the table;
#   report     report_fit() (report.R).
#
# The linear model is the identity-link, unit-variance family: its working
# weights are the prior weights, its working response is y, one Newton step
# is exact, its refit is least squares and σ² plays the dispersion. So the
# same stages fit it; what differs between families lives in the family
# objects (family.R and family-*.R).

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
  # so that ξ is the same whatever the rule (see prepare-lambda.R).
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
