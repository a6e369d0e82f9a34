# Bad-input sweep of DesignCpp (its factory, dense and sparse, and every
# method) and of column_moments. Arguments that the bindings check themselves
# must be refused with a message naming them; the results are recomputed in
# R on the explicitly centred and scaled matrix. As in the LinearOp sweep,
# the dimensions exceed 16.

design_fixture <- quote({
  X <- matrix(sin(seq_len(25 * 18)), 25, 18)
  S <- Matrix::Matrix(X * (abs(X) > 0.6), sparse = TRUE)
  center <- colMeans(X)
  scale <- seq_len(18) / 4 + 0.5
  v <- cos(seq_len(18))
  u <- sin(seq_len(25)) + 0.5
  w <- 1 + cos(seq_len(25))^2
  d <- seq_len(18) / 10
  idx <- c(3, 0, 17)
  explicit <- function(x, center, scale) sweep(sweep(as.matrix(x), 2, center), 2, scale, "/")
  gram_of <- function(Xd, w, d) crossprod(Xd, rep_len(c(w), nrow(Xd)) * Xd) + diag(rep_len(c(d), ncol(Xd)))
  Xd <- explicit(X, center, scale)
  Sd <- explicit(S, center, scale)
  D <- new(DesignCpp, X, center, scale)
  DS <- new(DesignCpp, S, center, scale)
})

design_after <- quote(
  isTRUE(all.equal(D$columns(0:17), Xd)) &&
    isTRUE(all.equal(DS$columns(0:17), Sd)) &&
    isTRUE(all.equal(DS$gram(w, d)$to_dense(), gram_of(Sd, w, d)))
)

design_entry <- function(name, call, args, arity, result) {
  sweep_entry(name, design_fixture, call, args, arity, result, design_after)
}

sweep_design_refused <- "x must be a numeric matrix or a dgCMatrix, not"
sweep_design_shape <- "x must have at least one row and one column"
sweep_design_not_finite <- "x must not contain missing or infinite values"

# A matrix argument, dense or sparse (the fixture's X or S).
arg_design_matrix <- function() function(name) {
  v <- as.name(name)
  set_second <- function(value) bquote({
    m <- .(v)
    m[2L] <- .(value)
    m
  })
  c(sweep_wrong_types(sweep_design_refused),
    list(
      plain_vector = bad(bquote(as.vector(.(v))), sweep_design_refused),
      data_frame = bad(bquote(as.data.frame(as.matrix(.(v)))), sweep_design_refused),
      triplet_form = bad(bquote(methods::as(.(v), "TsparseMatrix")), sweep_design_refused),
      zero_rows = bad(bquote(.(v)[0, , drop = FALSE]), sweep_design_shape),
      zero_columns = bad(bquote(.(v)[, 0, drop = FALSE]), sweep_design_shape),
      one_row_short = bad(bquote(.(v)[-1, , drop = FALSE])),
      twenty_rows_long = bad(bquote(rbind(.(v), matrix(1, 20L, ncol(.(v)))))),
      one_column_long = bad(bquote(cbind(.(v), 1))),
      character_matrix = bad(bquote(matrix(as.character(as.matrix(.(v))), nrow(.(v)))), sweep_design_refused),
      logical_matrix = bad(bquote(as.matrix(.(v)) > 0), sweep_design_refused),
      integer_matrix = bad(bquote(round(10 * as.matrix(.(v))) + 0L)),
      dense_of_sparse = bad(bquote(as.matrix(.(v)))),
      NA_value = bad(set_second(NA_real_), sweep_design_not_finite),
      NaN_value = bad(set_second(NaN), sweep_design_not_finite),
      Inf_value = bad(set_second(Inf), sweep_design_not_finite),
      minus_Inf = bad(set_second(-Inf), sweep_design_not_finite)
    ))
}

# A dgCMatrix whose slots were changed behind its validity checks.
arg_corrupted_sparse <- function() function(name) {
  v <- as.name(name)
  corrupt <- function(change) bquote({
    m <- .(v)
    .(change)
    m
  })
  invalid <- "x is not a valid dgCMatrix"
  c(arg_design_matrix()(name),
    list(
      row_out_of_range = bad(corrupt(quote(m@i[1L] <- 1000L)), invalid),
      negative_row = bad(corrupt(quote(m@i[1L] <- -1L)), invalid),
      rows_not_increasing = bad(corrupt(quote(m@i[1:2] <- m@i[2:1])), invalid),
      pointers_decreasing = bad(corrupt(quote(m@p[2L] <- m@p[3L] + 5L)), invalid),
      value_missing = bad(corrupt(quote(m@x <- m@x[-1L])), invalid)
    ))
}

# center or scale: checked by name for type, length and finiteness.
arg_design_vector <- function(what, positive = FALSE) function(name) {
  v <- as.name(name)
  wrong <- paste(what, "must be a numeric vector")
  length_error <- paste(what, "must have length ncol\\(x\\)")
  not_finite <- paste(what, "must not contain missing or infinite values")
  out <- c(sweep_wrong_types(wrong),
    list(
      short = bad(bquote(head(.(v), -1L)), length_error),
      long = bad(bquote(c(.(v), 1)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      as_matrix = bad(bquote(as.matrix(.(v)))),
      integer_vector = bad(bquote(seq_along(.(v)))),
      character_vector = bad(bquote(as.character(.(v))), wrong),
      logical_vector = bad(bquote(.(v) > 0), wrong)
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, not_finite)))
  if (positive) {
    out$zero_entry <- bad(bquote(replace(.(v), 2L, 0)), paste(what, "must be positive; entry 2"))
    out$negative_entry <- bad(bquote(replace(.(v), 2L, -1)), paste(what, "must be positive; entry 2"))
  }
  out
}

# w or d of a Gram operator: a full-length vector or a single number.
arg_recycled <- function(what, length_name) function(name) {
  v <- as.name(name)
  wrong <- paste(what, "must be a numeric vector")
  length_error <- paste(what, "must have length 1 or", length_name)
  c(sweep_wrong_types(wrong),
    list(
      short = bad(bquote(head(.(v), -1L)), length_error),
      long = bad(bquote(c(.(v), 1)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      single = bad(bquote(.(v)[2L])),
      negative = bad(bquote(-.(v))),
      as_matrix = bad(bquote(as.matrix(.(v))))
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, paste(what, "must not contain missing or infinite values"))))
}

arg_design_positions <- function() function(name) {
  v <- as.name(name)
  wrong <- "idx must be a numeric vector"
  range_error <- "idx must hold 0-based column positions between 0 and 17"
  c(sweep_wrong_types(wrong),
    list(
      empty = bad(quote(numeric(0))),
      repeated = bad(bquote(rep(.(v), 3L))),
      integer_positions = bad(bquote(as.integer(.(v)))),
      as_matrix = bad(bquote(as.matrix(.(v)))),
      past_the_end = bad(bquote(c(.(v), 18)), range_error),
      integer_max = bad(bquote(c(.(v), .Machine$integer.max)), range_error),
      huge = bad(quote(1e300), range_error),
      negative = bad(bquote(c(.(v), -1)), range_error),
      fractions = bad(bquote(.(v) + 0.5), range_error),
      NA_integer = bad(bquote(c(.(v), NA_integer_)), "idx must not contain missing or infinite values"),
      NaN_value = bad(bquote(c(.(v), NaN)), "idx must not contain missing or infinite values"),
      character_vector = bad(bquote(as.character(.(v))), wrong)
    ))
}

design_made <- quote(inherits(result, "Rcpp_DesignCpp") &&
                       agrees(result$columns(seq_len(ncol(X)) - 1), explicit(X, center, scale)) &&
                       agrees(result$multiply_transpose(rep(1, nrow(X))), colSums(explicit(X, center, scale))))
sparse_made <- quote(inherits(result, "Rcpp_DesignCpp") &&
                       agrees(result$columns(seq_len(ncol(S)) - 1), explicit(S, center, scale)))

design_table <- list(
  design_entry("new(DesignCpp, x, center, scale), dense", quote(new(DesignCpp, X, center, scale)),
               list(X = arg_design_matrix(), center = arg_design_vector("center"),
                    scale = arg_design_vector("scale", positive = TRUE)),
               "constructor", design_made),
  design_entry("new(DesignCpp, x, center, scale), sparse", quote(new(DesignCpp, S, center, scale)),
               list(S = arg_corrupted_sparse()), "constructor", sparse_made),
  design_entry("DesignCpp$multiply", quote(D$multiply(v)), list(D = arg_self(), v = arg_vector()), "method",
               quote(agrees(result, drop(Xd %*% c(v))))),
  design_entry("DesignCpp$multiply, sparse", quote(DS$multiply(v)), list(DS = arg_self(), v = arg_vector()),
               "method", quote(agrees(result, drop(Sd %*% c(v))))),
  design_entry("DesignCpp$multiply_transpose", quote(D$multiply_transpose(u)),
               list(D = arg_self(), u = arg_vector()), "method", quote(agrees(result, drop(crossprod(Xd, c(u)))))),
  design_entry("DesignCpp$multiply_transpose, sparse", quote(DS$multiply_transpose(u)),
               list(DS = arg_self(), u = arg_vector()), "method", quote(agrees(result, drop(crossprod(Sd, c(u)))))),
  design_entry("DesignCpp$columns", quote(D$columns(idx)), list(D = arg_self(), idx = arg_design_positions()),
               "method", quote(agrees(result, Xd[, c(idx) + 1, drop = FALSE]))),
  design_entry("DesignCpp$columns, sparse", quote(DS$columns(idx)),
               list(DS = arg_self(), idx = arg_design_positions()),
               "method", quote(agrees(result, Sd[, c(idx) + 1, drop = FALSE]))),
  design_entry("DesignCpp$gram", quote(D$gram(w, d)),
               list(D = arg_self(), w = arg_recycled("w", "nrow\\(x\\)"), d = arg_recycled("d", "ncol\\(x\\)")),
               "method",
               quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), gram_of(Xd, w, d)) &&
                       agrees(result$diagonal(), diag(gram_of(Xd, w, d))))),
  design_entry("DesignCpp$gram, sparse", quote(DS$gram(w, d)),
               list(DS = arg_self(), w = arg_recycled("w", "nrow\\(x\\)")), "method",
               quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), gram_of(Sd, w, d)) &&
                       agrees(result$diagonal(), diag(gram_of(Sd, w, d))))),
  design_entry("DesignCpp$center", quote(D$center()), list(D = arg_self()), "method",
               quote(identical(result, center))),
  design_entry("DesignCpp$scale", quote(DS$scale()), list(DS = arg_self()), "method",
               quote(identical(result, scale))),
  design_entry("DesignCpp$rows", quote(D$rows()), list(D = arg_self()), "method", quote(identical(result, 25L))),
  design_entry("DesignCpp$cols", quote(DS$cols()), list(DS = arg_self()), "method", quote(identical(result, 18L))),
  design_entry("column_moments, dense", quote(column_moments(X)), list(X = arg_design_matrix()), "function",
               quote(agrees(result$mean, colMeans(as.matrix(X))) &&
                       agrees(result$sd, sqrt(colMeans(sweep(as.matrix(X), 2, colMeans(as.matrix(X)))^2))))),
  design_entry("column_moments, sparse", quote(column_moments(S)), list(S = arg_corrupted_sparse()), "function",
               quote(agrees(result$mean, colMeans(as.matrix(S))) &&
                       agrees(result$sd, sqrt(colMeans(sweep(as.matrix(S), 2, colMeans(as.matrix(S)))^2)))))
)

test_that("DesignCpp and column_moments answer bad input with an error naming the argument or an in-band result, never a crash, and stay usable", {
  expect_sweep(design_table)
})
