# Argument checks of selective_lasso(). Every message names the argument.

arg_error <- function(...) stop(structure(
  class = c("dorvemat_argument_error", "error", "condition"),
  list(message = paste0(...), call = NULL)
))

# The design as the fit reads it: a numeric matrix or a dgCMatrix, neither
# copied when it is already one (even its column names are kept apart, since
# naming the columns of the caller's matrix would copy it), or the
# description of a file-backed matrix, read in place from its file (see
# R/design-file.R; its missing values are found by the column moments).
check_design <- function(X) {
  if (is_file_backed(X)) {
    X <- file_matrix(X)
  } else if (methods::is(X, "sparseMatrix")) {
    # A sparse matrix assembled slot by slot (new(), or `@<-`) is not
    # validated by Matrix; the fit reads the slots as they are, so slots that
    # contradict each other would be read as garbage. A dgCMatrix whose slots
    # agree and whose entries are finite (one native pass over them says so)
    # is read as it is; any other is put to Matrix's validity check, which
    # words what is wrong.
    if (!methods::is(X, "dgCMatrix") || nzchar(sparse_matrix_problem(X))) {
      valid <- methods::validObject(X, test = TRUE)
      if (!isTRUE(valid)) arg_error("`x` is not a valid ", class(X)[1], ": ", valid)
      if (!methods::is(X, "dgCMatrix")) {
        X <- methods::as(methods::as(methods::as(X, "CsparseMatrix"), "generalMatrix"), "dMatrix")
      }
      if (anyNA(X@x)) arg_error("`x` contains NA or NaN")
    }
  } else {
    if (is.data.frame(X)) {
      numeric_cols <- vapply(X, function(col) is.numeric(col) || is.logical(col), logical(1))
      if (!all(numeric_cols)) {
        arg_error("`x` must be numeric; column(s) ", paste(names(X)[!numeric_cols], collapse = ", "),
                  " are not (use model.matrix() for factors)")
      }
      X <- as.matrix(X)
    }
    if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
      arg_error("`x` must be a numeric matrix, data frame or sparse matrix, not ", class(X)[1])
    }
    if (!is.double(X)) storage.mode(X) <- "double"
    if (anyNA(X)) {
      bad <- which(is.na(X), arr.ind = TRUE)[1, ]
      arg_error("`x` contains NA or NaN (first at row ", bad[1], ", column ", bad[2], ")")
    }
  }
  if (nrow(X) < 3) arg_error("`x` must have at least 3 rows, it has ", nrow(X))
  if (ncol(X) < 1) arg_error("`x` must have at least 1 column")
  X
}

# Column names of the design, "X<j>" where a column has none.
design_names <- function(X) {
  names <- colnames(X)
  # Natively: a quarter of the time of sprintf(), itself half that of paste0().
  if (is.null(names)) return(column_labels(ncol(X)))
  unnamed <- is.na(names) | names == ""
  names[unnamed] <- sprintf("X%d", which(unnamed))
  names
}

check_response <- function(y, n) {
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y))) arg_error("`y` must be a numeric vector")
  if (length(y) != n) {
    arg_error("`y` has length ", length(y), " but `x` has ", n, " rows")
  }
  if (anyNA(y)) arg_error("`y` contains NA or NaN (first at position ", which(is.na(y))[1], ")")
  if (any(!is.finite(y))) arg_error("`y` contains infinite values")
  if (diff(range(y)) == 0) arg_error("`y` is constant: there is nothing to explain")
  as.numeric(y)
}

check_positive <- function(x, name, null_ok = FALSE, min = 0) {
  if (is.null(x) && null_ok) return(NULL)
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x)) {
    arg_error("`", name, "` must be a single finite number")
  }
  if (x <= min) {
    arg_error("`", name, "` must be ", if (min == 0) "positive" else paste("greater than", min),
              ", not ", format(x))
  }
  as.numeric(x)
}

# Prior weights as glm() and glmnet take them: one non-negative number per
# observation; NULL when they are all 1, so that an unweighted fit is the
# fit it always was. Observations of weight zero are refused rather than
# dropped: the design is held in place and never subset.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights)) arg_error("`weights` must be a numeric vector, not ", class(weights)[1])
  weights <- as.numeric(weights)
  if (length(weights) != n) arg_error("`weights` has length ", length(weights), " but `x` has ", n, " rows")
  if (anyNA(weights) || any(!is.finite(weights))) arg_error("`weights` must be finite numbers, without NA")
  if (any(weights < 0)) arg_error("`weights` must not be negative (first at position ", which(weights < 0)[1], ")")
  if (any(weights == 0)) {
    arg_error("`weights` is zero at position ", which(weights == 0)[1],
              "; leave observations of weight zero out of `x` and `y` (or use `subset`)")
  }
  # A row whose weight exceeds the sum of all the others by the machine
  # precision holds all the weight up to rounding: the weighted moments, the
  # refit and the laws see that one observation (every column "constant"),
  # which is the weights' doing, not the design's.
  heaviest <- which.max(weights)
  if (sum(weights[-heaviest]) <= .Machine$double.eps * weights[heaviest]) {
    arg_error("`weights` puts all the weight on one row (", format(weights[heaviest], digits = 3),
              " at position ", heaviest, ", against ", format(sum(weights[-heaviest]), digits = 3),
              " for all the others together): the fit would see a single observation; ",
              "use weights of comparable size")
  }
  if (all(weights == 1)) return(NULL)
  weights
}

# An offset as in glm(): a known part of the linear predictor, one finite
# number per observation; NULL when it is zero throughout.
check_offset <- function(offset, n) {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset)) arg_error("`offset` must be a numeric vector, not ", class(offset)[1])
  offset <- as.numeric(offset)
  if (length(offset) != n) arg_error("`offset` has length ", length(offset), " but `x` has ", n, " rows")
  if (anyNA(offset) || any(!is.finite(offset))) arg_error("`offset` must be finite numbers, without NA")
  if (all(offset == 0)) return(NULL)
  offset
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || !is.finite(seed)) {
    arg_error("`seed` must be a single number (or NULL), not ",
              if (is.numeric(seed)) paste0("a numeric vector of length ", length(seed)) else class(seed)[1])
  }
  # set.seed() takes an integer: anything beyond R's integers is not a seed.
  if (abs(seed) > .Machine$integer.max) {
    arg_error("`seed` must be an integer of size at most ", .Machine$integer.max, ", not ", format(seed))
  }
  seed
}

# The ridge ε is a fraction of the mean of diag(X̃ᵀX̃) that keeps Q
# invertible; it also enters the targets, (X_Eᵀ X_E + εI)⁻¹ X_Eᵀ E[y]. At a
# fraction of 1 it already shrinks an orthogonal refit by half; beyond, the
# targets are pulled to zero rather than stabilised, and at the far end the
# contrasts underflow, so the ridge is refused above 1.
check_ridge <- function(ridge) {
  ridge <- check_positive(ridge, "ridge")
  if (ridge > 1) {
    arg_error("`ridge` must be at most 1 (a fraction of the mean of diag(X'X) that keeps the ",
              "refit stable), not ", format(ridge), ": a larger ridge shrinks the targets to zero")
  }
  ridge
}

# The isotropic randomization ω ~ N(0, τ²I) compared with the scores: in
# standardized units Var(Z_j) = σ²‖x̃_j‖², so τ² / (σ² · mean ‖x̃_j‖²) plays
# the role of `kappa` and is held to kappa's lower bound, 0.001: below it the
# randomization no longer smooths the selection event. Above 1/ε (ε the
# machine epsilon) the randomization's standard deviation exceeds that of
# the scores by more than 1/√ε, so Z + ω keeps fewer than half of the digits
# of the data: the selection would be made on rounding. The bounds are
# reported as values of `tau` in the user's units. `sigma` is σ in
# standardized units.
check_tau_scale <- function(tau, sigma, units) {
  if (is.null(tau)) return(invisible(NULL))
  n <- length(units$y)
  score_sd <- sigma * sqrt(n * mean((units$x_sd / units$x_scale)^2)) * units$penalty_unit
  bounds <- sqrt(c(0.001, 1 / .Machine$double.eps)) * score_sd
  if (!(tau >= bounds[1] && tau <= bounds[2])) {
    arg_error("`tau` must be from ", format(bounds[1], digits = 3), " to ", format(bounds[2], digits = 3),
              " for these data (a randomization variance from 0.001 to 1/epsilon times the ",
              "variance of X'y, as `kappa`), not ", format(tau))
  }
  invisible(tau)
}

# The column scales of the design, from its moments. A column whose spread is
# below the smallest normal double (about 2.2e-308) holds its values as
# subnormal numbers, resolved to about 5e-324 in absolute terms: worse than
# the machine epsilon relative to the spread, and 1/s_j overflows.
check_design_scale <- function(units) {
  tiny <- which(!(units$x_sd >= .Machine$double.xmin))
  if (length(tiny)) {
    arg_error("`x` has column(s) whose values vary by less than ", format(.Machine$double.xmin, digits = 2),
              " (the smallest normal double), too little to compute with: ",
              paste(format_columns(units$names, tiny), collapse = ", "), "; rescale them")
  }
  invisible(units)
}

# Counts are whole numbers, and doubles hold every whole number only up to
# 2^53 (about 9.0e15); beyond it a count is not what was counted, and the
# deviance of glm's refit, y·log(y/μ), overflows long before the largest double.
check_count_range <- function(y) {
  big <- which(y > 2^53)
  if (length(big)) {
    arg_error("`y` has counts above 2^53 (", format(2^53, digits = 3), "), the largest whole numbers ",
              "doubles hold exactly: ", format(y[big[1]], digits = 3), " at position ", big[1])
  }
  y
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    arg_error("`level` must be a single number strictly between 0 and 1")
  }
  level
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) arg_error("`", name, "` must be TRUE or FALSE")
  x
}

# glmnet's penalty factors: non-negative weights, rescaled to sum to the
# number of variables. A named vector is matched to the columns by name, and
# the columns it does not name take 1, the factor of a column without a
# penalty factor of its own. Only the columns `kept` (those that vary, see
# varying_columns()) enter the fit, and the factors are rescaled over them.
check_penalty_factor <- function(penalty_factor, names, kept = seq_along(names)) {
  p <- length(names)
  if (is.null(penalty_factor)) return(rep(1, length(kept)))
  if (!is.numeric(penalty_factor)) {
    arg_error("`penalty.factor` must be a numeric vector, not ", class(penalty_factor)[1])
  }
  if (!is.null(names(penalty_factor))) {
    given <- names(penalty_factor)
    unknown <- setdiff(given, names)
    named_twice <- unique(given[duplicated(given)])
    ambiguous <- intersect(given, names[duplicated(names)])
    if (length(unknown) || length(named_twice) || length(ambiguous) || any(is.na(given) | given == "")) {
      arg_error("a named `penalty.factor` must name columns of `x`, each once",
                if (length(unknown)) paste0("; not columns of `x`: ", paste(unknown, collapse = ", ")),
                if (length(named_twice)) paste0("; named more than once: ", paste(named_twice, collapse = ", ")),
                if (length(ambiguous)) paste0("; the name of more than one column: ",
                                              paste(ambiguous, collapse = ", ")),
                if (any(is.na(given) | given == "")) "; some of its elements have no name")
    }
    full <- rep(1, p)
    full[match(given, names)] <- penalty_factor
    penalty_factor <- full
  }
  if (length(penalty_factor) != p) {
    arg_error("`penalty.factor` must have one value per column of `x` (", p, "), not ",
              length(penalty_factor))
  }
  if (anyNA(penalty_factor) || any(!is.finite(penalty_factor)) || any(penalty_factor < 0)) {
    arg_error("`penalty.factor` must be finite and non-negative")
  }
  penalty_factor <- as.numeric(penalty_factor)[kept]
  if (all(penalty_factor == 0)) {
    arg_error("`penalty.factor` must not be zero for every variable",
              if (length(kept) < p) " (of the columns of `x` that vary)")
  }
  # Divided by the largest first, so that the sum cannot overflow.
  penalty_factor <- penalty_factor / max(penalty_factor)
  unname(penalty_factor * length(kept) / sum(penalty_factor))
}

check_bound <- function(bound, p, name, sign) {
  if (!is.numeric(bound) || !(length(bound) %in% c(1, p)) || anyNA(bound)) {
    arg_error("`", name, "` must be a number or a numeric vector with one value per column of `x` (", p, ")")
  }
  if (any(sign * bound < 0)) {
    arg_error("`", name, "` must be ", if (sign > 0) "non-negative" else "non-positive",
              ": the box must contain 0")
  }
  rep_len(as.numeric(bound), p)
}

check_screen <- function(screen, p) {
  if (is.null(screen)) return(NULL)
  if (!is.list(screen) || is.null(names(screen)) ||
      !all(names(screen) %in% c("threshold", "top_k", "conditioning"))) {
    arg_error("`screen` must be NULL or a list with element `threshold` or `top_k` ",
              "(and optionally `conditioning`)")
  }
  has_threshold <- !is.null(screen$threshold)
  has_top_k <- !is.null(screen$top_k)
  if (has_threshold == has_top_k) {
    arg_error("`screen` must give exactly one of `threshold` and `top_k`")
  }
  conditioning <- if (is.null(screen$conditioning)) "first_dropped" else screen$conditioning
  if (!is.character(conditioning) || length(conditioning) != 1 ||
      !conditioning %in% c("first_dropped", "exact")) {
    arg_error("`screen$conditioning` must be \"first_dropped\" or \"exact\"")
  }
  if (has_threshold) {
    threshold <- screen$threshold
    if (!is.numeric(threshold) || length(threshold) != 1 || is.na(threshold) || threshold < 0) {
      arg_error("`screen$threshold` must be a single non-negative number")
    }
    list(threshold = as.numeric(threshold), top_k = NA_integer_, conditioning = conditioning)
  } else {
    top_k <- screen$top_k
    if (!is.numeric(top_k) || length(top_k) != 1 || is.na(top_k) || top_k < 1 || top_k != round(top_k)) {
      arg_error("`screen$top_k` must be a single whole number of at least 1")
    }
    top_k <- as.integer(min(top_k, p))
    check_exact_screen_cost(top_k, p, conditioning)
    list(threshold = NA_real_, top_k = top_k, conditioning = conditioning)
  }
}

# Exact conditioning on a top-k screening compares each of the k kept scores
# with each of the (at most) p − k dropped ones, on both sides: 2k(p − k)
# rows in the selection event. Every target (at least the k kept variables)
# reads every row for its interval, so the inference costs about
# 2k²(p − k) row operations, against about kp with first-dropped
# conditioning; 1e9 of them take some ten seconds. Beyond, the fit would run
# for minutes to hours (k = 2000 of p = 3000 is 8e9), so it is refused before
# anything is computed, naming the largest top_k it would accept.
max_exact_screen_work <- 1e9

check_exact_screen_cost <- function(top_k, p, conditioning) {
  if (conditioning != "exact") return(invisible(NULL))
  work <- function(k) 2 * k^2 * (p - k)
  if (work(top_k) <= max_exact_screen_work) return(invisible(NULL))
  k <- seq_len(top_k)
  largest <- max(c(0L, k[work(k) <= max_exact_screen_work & k < p / 2]))
  arg_error("`screen$top_k` = ", top_k, " with `conditioning = \"exact\"` conditions on every kept score ",
            "against every dropped one among ", p, " variables: about ", format(work(top_k), digits = 2),
            " row operations, past the limit of ", format(max_exact_screen_work), "; use ",
            "`conditioning = \"first_dropped\"`",
            if (largest >= 1) paste0(" or `top_k` at most ", largest))
}

# The elastic net's mixing parameter, glmnet's `alpha`: the penalty is
# nλ Σ D_j (α|β_j| + (1 − α)β_j²/2). At α = 0 it is a ridge, which sets no
# coefficient to zero: there is no selection to make inference after.
check_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1 || is.na(alpha)) {
    arg_error("`alpha` must be a single number in (0, 1]")
  }
  if (alpha == 0) {
    arg_error("`alpha` must be in (0, 1], not 0: alpha = 0 is the ridge, which selects no variable")
  }
  if (!(alpha > 0 && alpha <= 1)) arg_error("`alpha` must be in (0, 1], not ", format(alpha))
  # The quadratic part of the penalty is (1 − α)/α times its l1 part, and the
  # default λ is divided by α (as glmnet's path is): at α = 1e-8 the ridge on
  # Q is already some 1e7 times the data's own diagonal, and at a subnormal α
  # the 1/α overflows, which surfaced as an error about an internal vector.
  # No elastic net is fitted that close to the ridge; the bound says so.
  if (alpha < min_alpha) {
    arg_error("`alpha` must be at least ", format(min_alpha), ", not ", format(alpha), ": below it the ",
              "quadratic part of the elastic net's penalty is more than ", format(1 / min_alpha), " times its ",
              "l1 part, and the fit is a ridge in all but name")
  }
  as.numeric(alpha)
}

min_alpha <- 1e-8

check_kappa <- function(kappa) {
  kappa <- check_positive(kappa, "kappa")
  if (kappa < 0.001) arg_error("`kappa` must be at least 0.001, not ", format(kappa))
  kappa
}

# The grid on which the selective law of each estimate is discretised, in
# standard deviations of the estimate: `width` on either side, `n_grid`
# points. The law's tails must fit (width at least 5) and neighbouring points
# must be much closer than one standard deviation (at most 0.2 apart).
check_grid <- function(n_grid, width) {
  if (!is.numeric(width) || length(width) != 1 || is.na(width) || width < 5 || width > 100) {
    arg_error("`width` must be a single number from 5 to 100 (standard deviations)")
  }
  if (!is.numeric(n_grid) || length(n_grid) != 1 || is.na(n_grid) || n_grid != round(n_grid) ||
      n_grid < 100 || n_grid > 1e6) {
    arg_error("`n_grid` must be a single whole number from 100 to 1e6")
  }
  if (2 * width / (n_grid - 1) > 0.2) {
    arg_error("`n_grid` = ", format(n_grid), " is too coarse for `width` = ", format(width),
              ": use at least ", ceiling(10 * width + 1), " points")
  }
  list(n_grid = as.integer(n_grid), width = as.numeric(width))
}

# The mean vector of selection_targets(): any finite vector of length n
# (a constant mean is the global null).
check_mean <- function(mean, n) {
  if (is.matrix(mean) && ncol(mean) == 1) mean <- drop(mean)
  if (!is.numeric(mean) || !is.null(dim(mean))) arg_error("`mean` must be a numeric vector")
  if (length(mean) != n) arg_error("`mean` has length ", length(mean), " but `x` has ", n, " rows")
  if (any(!is.finite(mean))) arg_error("`mean` must be finite (no NA, NaN or infinite values)")
  as.numeric(mean)
}

# `combinations`: NULL or a named list of named numeric vectors, each naming
# columns of `x` with the weights of a linear combination of coefficients.
check_combinations <- function(combinations, names) {
  if (is.null(combinations)) return(list())
  if (!is.list(combinations) || is.null(names(combinations)) || any(names(combinations) == "") ||
      anyDuplicated(names(combinations))) {
    arg_error("`combinations` must be a list of named numeric vectors, each element with its own name")
  }
  # The table names a combination's row by its label, the others by the column:
  # a label that is also a column's name would give two rows of that name.
  clash <- intersect(names(combinations), names)
  if (length(clash)) {
    arg_error("`combinations$", clash[1], "` has the name of a column of `x`: the table would have two rows ",
              "called ", clash[1], "; give the combination another name")
  }
  for (label in names(combinations)) {
    w <- combinations[[label]]
    if (!is.numeric(w) || !length(w) || is.null(names(w)) || any(!is.finite(w)) || all(w == 0)) {
      arg_error("`combinations$", label, "` must be a named numeric vector of finite weights, not all zero")
    }
    unknown <- setdiff(names(w), names)
    if (any(names(w) %in% names[duplicated(names)])) {
      arg_error("`combinations$", label, "` names a column whose name is not unique in `x`")
    }
    if (length(unknown) || anyDuplicated(names(w))) {
      arg_error("`combinations$", label, "` must name columns of `x` once each",
                if (length(unknown)) paste0("; unknown: ", paste(unknown, collapse = ", ")))
    }
  }
  combinations
}

check_p_adjust <- function(method) {
  if (!is.character(method) || length(method) != 1 || !method %in% stats::p.adjust.methods) {
    arg_error("`p.adjust` must be one of ", paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "))
  }
  method
}
