# Argument checks of selective_lasso(). Every message names the argument.

arg_error <- function(...) stop(structure(
  class = c("dorvemat_argument_error", "error", "condition"),
  list(message = paste0(...), call = NULL)
))

check_design <- function(X) {
  if (is.data.frame(X)) {
    numeric_cols <- vapply(X, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(numeric_cols)) {
      arg_error("`X` must be numeric; column(s) ", paste(names(X)[!numeric_cols], collapse = ", "),
                " are not (use model.matrix() for factors)")
    }
    X <- as.matrix(X)
  }
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    arg_error("`X` must be a numeric matrix or data frame, not ", class(X)[1])
  }
  storage.mode(X) <- "double"
  if (nrow(X) < 3) arg_error("`X` must have at least 3 rows, it has ", nrow(X))
  if (ncol(X) < 1) arg_error("`X` must have at least 1 column")
  if (anyNA(X)) {
    bad <- which(is.na(X), arr.ind = TRUE)[1, ]
    arg_error("`X` contains NA or NaN (first at row ", bad[1], ", column ", bad[2], ")")
  }
  if (any(!is.finite(X))) arg_error("`X` contains infinite values")
  if (is.null(colnames(X))) colnames(X) <- paste0("X", seq_len(ncol(X)))
  X
}

check_response <- function(y, n) {
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y))) arg_error("`y` must be a numeric vector")
  if (length(y) != n) {
    arg_error("`y` has length ", length(y), " but `X` has ", n, " rows")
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

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || !is.finite(seed)) {
    arg_error("`seed` must be a single number (or NULL), not ",
              if (is.numeric(seed)) paste0("a numeric vector of length ", length(seed)) else class(seed)[1])
  }
  seed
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

check_penalty_factor <- function(penalty_factor, p) {
  if (is.null(penalty_factor)) return(rep(1, p))
  if (!is.numeric(penalty_factor) || length(penalty_factor) != p) {
    arg_error("`penalty_factor` must be a numeric vector of length ncol(X) = ", p,
              ", not of length ", length(penalty_factor))
  }
  if (anyNA(penalty_factor) || any(!is.finite(penalty_factor)) || any(penalty_factor < 0)) {
    arg_error("`penalty_factor` must be finite and non-negative")
  }
  if (all(penalty_factor == 0)) arg_error("`penalty_factor` must not be zero for every variable")
  # glmnet's normalisation: the weights sum to the number of variables.
  penalty_factor * p / sum(penalty_factor)
}

check_bound <- function(bound, p, name, sign) {
  if (!is.numeric(bound) || !(length(bound) %in% c(1, p)) || anyNA(bound)) {
    arg_error("`", name, "` must be a number or a numeric vector of length ncol(X) = ", p)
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
    list(threshold = NA_real_, top_k = as.integer(min(top_k, p)), conditioning = conditioning)
  }
}
