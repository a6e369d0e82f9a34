# Bad-input sweep of LinearOp: its three factories and every method. The
# fixture's dimensions exceed 16 so that vectors of one element more or less
# than expected lie outside R's small-vector pools, where the sanitizer run
# sees an over-read.

operators_fixture <- quote({
  X <- matrix(sin(seq_len(25 * 18)), 25, 18)
  w <- 1 + cos(seq_len(25))^2
  d <- seq_len(18) / 10
  x <- cos(seq_len(18))
  y <- sin(seq_len(25)) + 0.5
  s <- 2.5
  A <- new(LinearOp, X)
  G <- new(LinearOp, X, w)
  H <- new(LinearOp, X, w, d)
})

# The three operators still reproduce their matrices.
operators_after <- quote(
  isTRUE(all.equal(A$to_dense(), X)) &&
    isTRUE(all.equal(A$multiply(x), drop(X %*% x))) &&
    isTRUE(all.equal(G$multiply_transpose(x), drop(crossprod(X, w * (X %*% x))))) &&
    isTRUE(all.equal(H$to_dense(), crossprod(X, w * X) + diag(d)))
)

operators_entry <- function(name, call, args, arity, result, counts = integer(0)) {
  sweep_entry(name, operators_fixture, call, args, arity, result, operators_after, counts)
}


operators_table <- list(
  operators_entry(
    "new(LinearOp, X)", quote(new(LinearOp, X)), list(X = arg_matrix()), "constructor",
    quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), X)), counts = 2:3),
  operators_entry(
    "new(LinearOp, X, w)", quote(new(LinearOp, X, w)), list(X = arg_matrix(), w = arg_vector()),
    "constructor",
    quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), crossprod(X, c(w) * X)) &&
            agrees(result$diagonal(), colSums(c(w) * X^2))),
    counts = c(1L, 3L)),
  operators_entry(
    "new(LinearOp, X, w, d)", quote(new(LinearOp, X, w, d)),
    list(X = arg_matrix(), w = arg_vector(), d = arg_vector()), "constructor",
    quote(inherits(result, "Rcpp_LinearOp") &&
            agrees(result$to_dense(), crossprod(X, c(w) * X) + diag(c(d), ncol(X)))),
    counts = 1:2),
  operators_entry(
    "LinearOp$multiply", quote(A$multiply(x)), list(A = arg_self(), x = arg_vector()), "method",
    quote(agrees(result, drop(X %*% c(x))))),
  operators_entry(
    "LinearOp$multiply of a Gram operator with diagonal", quote(H$multiply(x)),
    list(H = arg_self(), x = arg_vector()), "method",
    quote(agrees(result, drop(crossprod(X, w * X) %*% c(x)) + d * c(x)))),
  operators_entry(
    "LinearOp$multiply_transpose", quote(A$multiply_transpose(y)), list(A = arg_self(), y = arg_vector()),
    "method", quote(agrees(result, drop(crossprod(X, c(y)))))),
  operators_entry(
    "LinearOp$multiply_transpose of a Gram operator", quote(G$multiply_transpose(x)),
    list(G = arg_self(), x = arg_vector()), "method",
    quote(agrees(result, drop(crossprod(X, w * X) %*% c(x))))),
  operators_entry("LinearOp$rows", quote(A$rows()), list(A = arg_self()), "method", quote(identical(result, 25L))),
  operators_entry("LinearOp$cols", quote(A$cols()), list(A = arg_self()), "method", quote(identical(result, 18L))),
  operators_entry(
    "LinearOp$diagonal", quote(H$diagonal()), list(H = arg_self()), "method",
    quote(agrees(result, colSums(w * X^2) + d))),
  operators_entry(
    "LinearOp$to_dense", quote(G$to_dense()), list(G = arg_self()), "method",
    quote(agrees(result, crossprod(X, w * X)))),
  operators_entry(
    "LinearOp$scaled", quote(A$scaled(s)), list(A = arg_self(), s = arg_number()), "method",
    quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), s * X) &&
            agrees(result$multiply(x), s * drop(X %*% x))))
)

test_that("LinearOp factories and methods answer bad input with an R error or an in-band result, never a crash or hang, and stay usable", {
  expect_sweep(operators_table)
})
