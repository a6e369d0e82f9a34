# Naive inference: what lm() or glm() on the chosen model reports, ignoring
# that the lasso chose it. It is shown beside the selective inference for
# comparison, and it is the inference a user would make by refitting.
#
# The model of a target:
#
#   selected   the refit on the selected set E;
#   screened   the refit on E ∪ {j};
#   full       the regression on all p variables;
#   contrast   the model of the targets it combines: E (all p variables with
#              target = "full"), plus the screened-in variables it names.
#
# With θ̂ = ηᵀZ the estimate and Σ the covariance of Z in units of σ², the
# estimate's variance in that model is σ²·ηᵀΣη: for a coefficient of the
# refit on S, η = Σ_SS⁻¹e_k and ηᵀΣη = [Σ_SS⁻¹]_kk, the diagonal of
# (X_SᵀVX_S)⁻¹ with X_S centred in the metric of the prior weights v. So the
# naive standard error is σ_S·√(ηᵀΣη) and only σ_S differs between families:
#
#   linear model  σ_S² = Σ v_i r_i² / (n − |S| − 1), r the residuals of the
#                 weighted least-squares refit on S (with intercept, the
#                 offset subtracted), and t quantiles with n − |S| − 1 df:
#                 summary(lm()) and confint(lm());
#   likelihood    σ² = φ, 1 or Pearson's estimate from the refit on E: with
#                 φ = 1 normal quantiles, confint.default(glm()) and the z
#                 tests of summary(glm()); with φ estimated t quantiles on
#                 n − |E| − 1 df, as summary(glm(family = quasipoisson()))
#                 tests.
#
# The intercept is profiled out: X̃ and ỹ are centred in the v metric, so
# the residual of the refit on S without intercept is lm()'s with it.
#
# Works in the standardized units of selection_inference(), where the table
# holds σ·θ̂ and σ·√(ηᵀΣη) and `covariance` is ηⱼᵀΣηₖ in units of σ². Returns
# the table with the columns naive_se, naive_df, naive_lower, naive_upper and
# naive_pvalue, and the covariance of the estimates as the naive inference
# sees it, σ_jσ_k·ηⱼᵀΣηₖ in units of σ² (for the selected targets
# vcov(lm()) on E).
#
# What differs between families, σ_S/σ and the degrees of freedom of each
# target model, comes from the family (its `naive`).
naive_inference <- function(table, covariance, problem, model, settings, E, screened, names) {
  k <- nrow(table)
  if (!k) {
    table <- naive_columns(table, numeric(0), numeric(0), settings$level)
    return(list(table = table, covariance = covariance))
  }
  sets <- target_models(table, settings, E, screened, names)
  # With a robust variance the naive standard error is the sandwich's,
  # √(ηᵀJη) already, with normal quantiles (its argument is large-sample).
  naive <- if (is.null(settings$variance)) settings$family$naive(problem, model, sets$models, E) else
    list(scale = rep(1, length(sets$models)), df = rep(Inf, length(sets$models)))
  scale <- naive$scale[sets$of_target]
  se <- table$std_error * scale
  table <- naive_columns(table, se, naive$df[sets$of_target], settings$level)
  list(table = table, covariance = covariance * outer(scale, scale))
}

# The naive columns from the estimate, its standard error and degrees of
# freedom (Inf for normal quantiles; qt(p, Inf) is qnorm(p)), placed after
# std_error.
naive_columns <- function(table, se, df, level) {
  q <- stats::qt(1 - (1 - level) / 2, df)
  naive <- list(naive_se = se, naive_df = df, naive_lower = table$estimate - q * se,
                naive_upper = table$estimate + q * se,
                naive_pvalue = 2 * stats::pt(-abs(table$estimate / se), df))
  rest <- unclass(table)[setdiff(names(table), names(naive))]
  at <- match("std_error", names(rest))
  table_frame(c(rest[seq_len(at)], naive, rest[-seq_len(at)]))
}

# The model of each target (see the header): 0-based column sets, or "full",
# and the model of each row of the table.
target_models <- function(table, settings, E, screened, names) {
  base <- if (settings$target == "full") "full" else E
  with_screened <- function(J) if (identical(base, "full") || !length(J)) base else c(E, J)
  rows <- lapply(seq_len(nrow(table)), function(k) {
    switch(table$type[k],
      selected = , full = base,
      screened = with_screened(screened[k - length(E)]),
      combination = {
        weights <- settings$combinations[[table$variable[k]]]
        with_screened(screened[match(names(weights), table$variable[table$type == "screened"], 0L)])
      })
  })
  keys <- vapply(rows, function(S) paste(S, collapse = ","), character(1))
  unique_keys <- unique(keys)
  list(models = rows[match(unique_keys, keys)], of_target = match(keys, unique_keys))
}

# The residual sum of squares Σ v_i r_i² of the weighted least-squares fit of
# ỹ on the columns S of X̃ (the intercept profiled out: both are centred in
# the v metric), by a QR decomposition of √v·X̃_S. For the model on all
# variables (S = "full") the coefficients Σ⁻¹Z are solved by conjugate
# gradients on the Gram operator and the residual is formed with one product
# of the design, so that the n × p design is never formed.
model_rss <- function(problem, model, S) {
  v <- problem$weights
  y <- problem$y - sum(v * problem$y) / sum(v)
  if (identical(S, "full")) {
    beta <- operator_solve(model$Sigma, model$Z)
    return(sum(v * (y - problem$design$multiply(beta))^2))
  }
  if (!length(S)) return(sum(v * y^2))
  root <- sqrt(v)
  sum(qr.resid(qr(root * problem$design$columns(S)), root * y)^2)
}

# The refit on the selected variables in the user's units, as lm() or glm()
# makes it (intercept, prior weights, offset): the model that fitted(),
# residuals() and predict() describe. Its slopes are the estimates of the
# selected targets. The family's model made it once on the standardized
# columns X̃_E (only those are formed), where data of any size are in the
# range of doubles, and it is carried back here: with
# X̃ = (x − 1cᵀ)·diag(1/s) and y = ȳ + s_y·ỹ (+ the offset for the linear
# model), the refit a + X̃_E b̃ of ỹ is
#
#   ȳ + s_y·a − Σ_j β_j c_j + Σ_j β_j x_j,   β_j = s_y·b̃_j / s_j,
#
# with s_y = 1 and ȳ = 0 for a likelihood, whose y is not rescaled. The fit
# keeps the refit's coefficients (`b`, the intercept first), its linear
# predictor and fitted means, and y, which the residuals need; its columns
# are positions in the user's design (`kept` maps the 0-based columns E the
# fit ran on to those).
selected_refit <- function(units, E, kept, b, eta, mu, y) {
  columns <- E + 1L
  b <- unname(b)
  slopes <- units$y_scale * b[-1] / units$x_scale[columns]
  intercept <- units$y_center + units$y_scale * b[1] - sum(slopes * units$x_center[columns])
  list(columns = kept[columns],
       coefficients = stats::setNames(c(intercept, slopes), c("(Intercept)", units$names[columns])),
       linear.predictors = eta, fitted.values = mu, y = y)
}

# The weighted least-squares refit of ỹ on the intercept and the columns E of
# X̃, as lm.wfit() makes it. Its residuals are those of the refit without
# intercept that model_rss() decomposes (X̃ and ỹ are centred in the v
# metric), so the naive inference reads the RSS of E's model from them.
least_squares_refit <- function(units, E) {
  n <- length(units$weights)
  stats::lm.wfit(cbind(1, if (length(E)) units$design$columns(E) else matrix(0, n, 0)), units$y, units$weights)
}

# Cox's model has no intercept and no fitted means: its refit is the maximum
# partial likelihood estimate on the selected variables (coxph()'s, made by
# the model), kept
# with the linear predictor and the relative risks exp(η) centred as
# predict.coxph(type = "lp", "risk") centres them: Σ_j β_j(x_j − m_j) + o −
# mean(o), m_j the (weighted) means of the columns (0 for a column of
# values in {−1, 0, 1}, which coxph() does not centre), taken within each
# stratum of a stratified fit. With X̃ = (x − 1mᵀ)·diag(1/s) the slopes are
# β_j = b̃_j/s_j and X̃_E b̃ = Σ_j β_j(x_j − m_j). The intercept −Σ_j β_j m_j
# centres the predictions of new rows at the means of the fit's data
# (predict.coxph's reference = "sample").
cox_report_refit <- function(units, model, kept) {
  n <- length(units$weights)
  E <- model$refit$E - 1L
  columns <- E + 1L
  XE <- if (length(E)) units$design$columns(E) else matrix(0, n, 0)
  b <- model$refit$beta
  slopes <- b / units$x_scale[columns]
  centre <- units$x_center[columns]
  # coxph() leaves a column of values in {−1, 0, 1} (an indicator) uncentred.
  raw <- XE * rep(units$x_scale[columns], each = n) + rep(centre, each = n)
  indicator <- apply(raw, 2, function(x) all(abs(x - round(x)) <= 1e-10 & round(x) %in% c(-1, 0, 1)))
  centre[indicator] <- 0
  centred <- drop(XE %*% b) + sum(slopes[indicator] * units$x_center[columns][indicator])
  if ("strata" %in% colnames(units$y)) {
    stratum <- units$y[, "strata"]
    v <- units$weights
    centred <- centred - (rowsum(v * centred, stratum) / rowsum(v, stratum))[as.character(stratum), 1]
  }
  eta <- centred + units$offset - mean(units$offset)
  list(columns = kept[columns],
       coefficients = stats::setNames(c(-sum(slopes * centre), slopes),
                                      c("(Intercept)", units$names[columns])),
       linear.predictors = eta, fitted.values = exp(eta), y = NULL)
}
