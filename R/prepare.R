# The columns of the design that vary. A constant column (an empty column of
# a document-term or genotype matrix, a level absent from the data) is zero
# once centred: its score and its randomization are 0, and with any positive
# penalty the lasso never selects it; glmnet gives it the coefficient 0. It
# is left out of the fit, which then is the fit on the design without it:
# the default λ, the penalty factors (rescaled to sum to the number of
# columns that vary), the ridge and the screening count only the columns
# that vary. One message says how many were left out. Nothing is copied when
# every column varies. The moments of all columns, in the metric of the
# prior weights, are kept for the report, which identifies the design by
# them (check_fit_design()).
varying_columns <- function(x, names, weights) {
  moments <- design_moments(x, weights)
  # Constant up to rounding: no spread beyond the last digits of the
  # column's own values (a column of tiny values is not constant).
  constant <- !(moments$sd > 1e-10 * abs(moments$mean))
  kept <- which(!constant)
  if (!length(kept)) arg_error("`x` has no column that varies: every column is constant or empty")
  if (length(kept) < ncol(x)) {
    dropped <- ncol(x) - length(kept)
    message(dropped, " constant or empty column", if (dropped > 1) "s", " of x ",
            if (dropped > 1) "were" else "was", " left out of the selection: ",
            column_list(names[constant]))
  }
  list(kept = kept, p = ncol(x), names = names, moments = moments,
       moments_kept = if (length(kept) == ncol(x)) moments else lapply(moments, `[`, kept))
}

# Names of columns for a message: the first few, and how many more.
column_list <- function(names, shown = 8L) {
  more <- length(names) - shown
  paste0(paste(utils::head(names, shown), collapse = ", "), if (more > 0) sprintf(" and %d more", more))
}

# Column means and standard deviations (divisor n) of the design, in the
# metric of the prior weights when there are any.
design_moments <- function(x, weights = NULL) {
  moments <- tryCatch(column_moments(x), error = function(e) {
    # A matrix in memory was searched for missing values already; a file's
    # are found here, as non-finite moments.
    if (is_file_matrix(x)) {
      column <- regmatches(conditionMessage(e), regexpr("[0-9]+(?= does)", conditionMessage(e), perl = TRUE))
      arg_error("`x` contains NA, NaN or infinite values in its backing file (first in column ", column, ")")
    }
    arg_error("`x` contains infinite values, or values too large to compute with")
  })
  if (!is.null(weights)) moments <- weighted_moments(x, weights, moments)
  moments
}

# The workflow computes in standardized units, so that its results do not
# depend on the units of the data: with centres c_j, ȳ and scales s_j, s_y,
#
#   X̃ = (X − 1cᵀ)·diag(1/s),   ỹ = (y − 1ȳ)/s_y,   β_j = β̃_j · s_y / s_j.
#
# s_j is the standard deviation of column j (divisor n, as glmnet) with
# `standardize = TRUE` and one common scale, the root mean square of the
# column standard deviations, without it; s_y is the standard deviation of y.
# Rescaling y or any column of X (with `standardize = TRUE`), or shifting
# either, leaves X̃ and ỹ unchanged up to rounding, and so every step of the
# fit; the results are carried back to the user's units at the end. It also
# keeps XᵀX and the scores in the range of doubles for data of any size.
#
# In these units the lasso ½‖y − Xβ‖² + nλ Σ D_j |β_j| (glmnet's scale, the
# penalty on the coefficients of the standardized variables when
# `standardize = TRUE`) is s_y² times ½‖ỹ − X̃β̃‖² + nλ̃ Σ D_j |β̃_j| with
# λ̃ = λ / (s_y·g), where g is the common scale without standardization and
# 1 with it. Everything that lives on the scale of λ or of the scores X̃ᵀỹ
# (the screening threshold, τ) converts by the same factor.
data_units <- function(x, y, standardize, names, weights = NULL, moments = NULL) {
  if (is.null(moments)) moments <- design_moments(x, weights)
  sd <- moments$sd
  # Constant up to rounding: no spread beyond the last digits of the
  # column's own values (a column of tiny values is not constant).
  constant <- !(sd > 1e-10 * abs(moments$mean))
  if (any(constant)) {
    arg_error("`x` has constant column(s) (no variation beyond rounding): ",
              paste(format_columns(names, which(constant)), collapse = ", "))
  }
  common <- sqrt(mean((sd / max(sd))^2)) * max(sd)
  if (!is.finite(common)) arg_error("`x` has values too large to compute with")
  y_center <- if (is.null(weights)) mean(y) else sum(weights * y) / sum(weights)
  y_scale <- scale_of(y - y_center)
  if (!is.finite(y_scale) || !is.finite(y_center)) arg_error("`y` has values too large to compute with")
  scale <- if (standardize) sd else rep(common, ncol(x))
  # The design is held once: X̃ = (x − 1cᵀ)·diag(1/s) is never formed, its
  # products and a few of its columns are computed from x in place.
  new_stage("units", list(design = design_handle(x, moments$mean, scale), x = x,
       y = (y - y_center) / y_scale, x_center = moments$mean, x_scale = scale,
       x_sd = sd, y_center = y_center, y_scale = y_scale,
       weights = if (is.null(weights)) rep(1, nrow(x)) else weights,
       penalty_unit = y_scale * (if (standardize) 1 else common),
       standardize = standardize, names = names),
       c("design", "x", "y", "x_center", "x_scale", "x_sd", "y_center", "y_scale", "weights", "penalty_unit"))
}

# Column means and standard deviations in the metric of the prior weights v:
# c_j = Σ v_i x_ij / Σv and sd_j² = Σ v_i (x_ij − c_j)² / Σv, as glmnet
# centres and standardizes a weighted fit. The design centred at the
# weighted means is X̃ with X̃ᵀv = 0, so that the intercept of a weighted fit
# is profiled out just as the plain means profile it out of an unweighted one.
# Both are products of the design held in place: the deviations are taken
# entry by entry, so a column with a large mean keeps its precision.
weighted_moments <- function(x, weights, moments) {
  p <- ncol(x)
  plain <- design_handle(x, moments$mean, rep(1, p))
  center <- moments$mean + plain$multiply_transpose(weights) / sum(weights)
  centred <- recentred_design(plain, center)
  list(mean = center, sd = sqrt(centred$gram(weights, 0)$diagonal() / sum(weights)))
}

scale_of <- function(v) {
  m <- max(abs(v))
  if (m == 0) return(0)
  sqrt(mean((v / m)^2)) * m
}

format_columns <- function(names, which) {
  dup <- duplicated(names) | duplicated(names, fromLast = TRUE)
  ifelse(dup[which], sprintf("%s (column %d)", names[which], which), names[which])
}
