# The user-facing object, in the user's units. Everything that belongs to a
# target is matched by position, never by name, since column names may repeat.
#
# The fit ran on the columns that vary (varying_columns()); positions,
# coefficients, contrasts and moments are put back on all columns of the
# user's design, the constant ones with coefficient 0 and scale 1 (their
# contrasts are zero there).
report_fit <- function(fit, units, settings, columns, call, model_terms = NULL) {
  table <- fit$table
  kept <- columns$kept
  variables <- kept[fit$variables]
  # A coefficient of variable j in the user's units is β̃_j·s_y/s_j; a
  # user contrast already carries its 1/s_k (see user_contrasts()).
  column_scale <- ifelse(is.na(fit$variables), 1, units$x_scale[fit$variables])
  unit <- units$y_scale / column_scale
  for (col in c("lasso", "estimate", "std_error", "naive_se", "naive_lower", "naive_upper", "lower",
                "upper", "mle", "mle_se", "median_unbiased")) {
    table[[col]] <- table[[col]] * unit
  }
  # The contrasts are sparse (see sparse_contrasts()); only their stored
  # entries are rescaled.
  eta <- fit$eta
  eta@x <- eta@x / column_scale[rep.int(seq_len(ncol(eta)), diff(eta@p))]
  # Rows of the kept columns to rows of all columns: `kept` is increasing,
  # so the row indices stay sorted within each column.
  eta@i <- kept[eta@i + 1L] - 1L
  eta@Dim[1] <- columns$p
  names <- units$names
  coefficients <- numeric(columns$p)
  coefficients[kept] <- fit$beta * units$y_scale / units$x_scale
  x_scale <- rep(1, columns$p)
  x_scale[kept] <- units$x_scale
  covariance <- fit$covariance * outer(unit, unit)
  dimnames(covariance) <- list(table$variable, table$variable)
  if (!nrow(table)) {
    message("The randomized lasso selected no variable at lambda = ",
            signif(fit$lambda * units$penalty_unit, 4), "; the table is empty.")
  }
  tau <- settings$tau
  structure(list(
    table = table,
    coefficients = stats::setNames(coefficients, columns$names),
    selected = names[fit$E + 1L],
    screened = names[fit$screened + 1L],
    variables = variables,
    lambda = fit$lambda * units$penalty_unit,
    # How λ was chosen; with cross-validation, both of glmnet's rules.
    lambda_rule = c(settings$lambda_rule, if (!is.null(fit$cv)) list(cv = fit$cv)),
    # `kept` is increasing and within 1 to p: the complement by position
    # (setdiff() hashes all p positions, a measurable part of a wide fit).
    constant_columns = if (length(kept) == columns$p) integer(0) else seq_len(columns$p)[-kept],
    sigma = fit$sigma * units$y_scale, sigma_method = fit$sigma_method,
    # The robust variance, when asked for (NULL: the working model's).
    variance = if (!is.null(settings$variance)) {
      list(type = settings$variance$type, clusters = settings$variance$clusters,
           cluster = settings$variance$cluster, correction = settings$variance$correction,
           label = variance_label(settings$variance))
    },
    kappa = if (is.null(tau)) settings$kappa else NA_real_,
    tau = if (is.null(tau)) NA_real_ else tau,
    alpha = settings$alpha,
    level = settings$level, ridge = settings$ridge, standardize = settings$standardize,
    target = settings$target, p.adjust = settings$p.adjust, family = settings$family,
    screen = settings$screen, seed = settings$seed, seed_source = settings$seed_source,
    n = length(units$weights), p = columns$p,
    x_center = columns$moments$mean, x_scale = x_scale, x_sd = columns$moments$sd,
    weights = if (all(units$weights == 1)) NULL else units$weights,
    offset = if (all(units$offset == 0)) NULL else units$offset,
    y_center = units$y_center, y_scale = units$y_scale,
    # The mean of the response in the user's units (ỹ has mean 0 up to
    # rounding; a likelihood family keeps y as it is, with y_center = 0).
    # The mean response in the metric of the prior weights (the offset
    # included): the level design_check() keeps its simulated truths at.
    y_mean = settings$family$mean_response(units),
    # What the family's targets and simulations need of the observed
    # response (a Cox fit's times and status: its risk sets and baseline
    # hazard).
    response = settings$family$observed(units),
    combinations = settings$combinations,
    eta = eta, covariance = covariance,
    laws = fit$laws, law_unit = fit$law_unit * unit,
    solver = list(name = fit$solver, iterations = fit$sol$iterations,
                  polish_rounds = fit$sol$rounds, kkt_violation = fit$sol$kkt),
    refit = settings$family$report_refit(units, fit$model, columns$kept),
    # A formula fit keeps what predict() needs to build the model matrix of
    # new data: the terms without the response, the factor levels and the
    # contrasts.
    model_terms = if (!is.null(model_terms)) {
      list(terms = stats::delete.response(model_terms$terms), xlevels = model_terms$xlevels,
           contrasts = model_terms$contrasts)
    },
    call = call
  ), class = "selective_lasso")
}
