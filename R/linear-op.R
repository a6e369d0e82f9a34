#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section LinearOp (matrix-free linear operators):
#' \code{LinearOp} is the R handle of a linear operator of the native library.
#' Every matrix that may be large (a design matrix, a Hessian, a covariance, a
#' constraint matrix) is passed around as an operator, and an ordinary numeric
#' matrix is accepted wherever an operator is expected.
#'
#' \describe{
#'   \item{\code{new(LinearOp, X)}}{the dense operator holding a copy of the
#'     numeric matrix \code{X} (integer and logical matrices are coerced to
#'     double). Its stored diagonal is \code{diag(X)} when \code{X} is square
#'     and not empty, and empty otherwise.}
#'   \item{\code{new(LinearOp, X, w)}}{the weighted Gram operator
#'     \eqn{X^T \mathrm{diag}(w) X} of an \eqn{n \times p} matrix \code{X}
#'     and \code{n} weights \code{w}, never formed: a product costs two
#'     passes over \code{X}. Its stored diagonal is \code{colSums(X^2 * w)}.}
#'   \item{\code{new(LinearOp, X, w, d)}}{the same plus \code{diag(d)}, with
#'     \code{d} of length \code{p}; stored diagonal
#'     \code{colSums(X^2 * w) + d}.}
#' }
#' Weights and diagonal entries may be zero or negative; the lengths are
#' checked ("weights must have length nrow(X)" first, then "diagonal must have
#' length ncol(X)").
#'
#' Methods: \code{$multiply(x)} gives \eqn{A x}, \code{$multiply_transpose(y)}
#' gives \eqn{A^T y}; both check the length of their argument.
#' \code{$rows()} and \code{$cols()} give the shape, \code{$diagonal()} the
#' stored diagonal (possibly empty) and \code{$to_dense()} the dense matrix,
#' built column by column from products with the unit vectors.
#' \code{$scaled(s)} returns a new handle for \eqn{s A} with the stored
#' diagonal scaled too; the receiver is unchanged and both share the
#' underlying operator.
#'
#' @aliases LinearOp Rcpp_LinearOp-class
#' @examples
#' # LinearOp
#' X <- matrix(c(2, 1, 0, 3), 2)
#' A <- new(LinearOp, X)
#' A$multiply(c(1, 1))
#' A$multiply_transpose(c(1, 0))
#' A$diagonal()
#' all.equal(A$to_dense(), X)
#'
#' w <- c(0.5, 2)
#' G <- new(LinearOp, X, w, c(1, 1))
#' all.equal(G$to_dense(), t(X) %*% diag(w) %*% X + diag(2))
#' G$scaled(2)$diagonal()
#' @export LinearOp
NULL
