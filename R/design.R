#' @name dorvemat-low-level
#' @rdname dorvemat-low-level
#' @section DesignCpp (a design matrix held once, centred and scaled implicitly):
#' \code{DesignCpp} is the handle of an \eqn{n \times p} design matrix
#' \code{x} seen through a centre vector \eqn{c} and a scale vector \eqn{s}:
#' it stands for \deqn{X_d = (X - 1 c^T)\,\mathrm{diag}(1/s)} without ever
#' forming it. \code{x} is not copied: the handle keeps R's own matrix (a
#' numeric matrix, or the slots of a \code{Matrix::dgCMatrix}) alive and reads
#' it in place, so a sparse \code{x} stays sparse. The products are
#' \deqn{X_d v = X (v/s) - 1\,(c^T (v/s)), \qquad X_d^T u = (X^T u - c\,(1^T u))/s.}
#' Gram operators made from the handle share the one matrix.
#'
#' \describe{
#'   \item{\code{new(DesignCpp, x, center, scale)}}{\code{x} a numeric
#'     matrix (an integer matrix is converted to double once) or a
#'     \code{dgCMatrix}, with at least one row and one column and finite
#'     entries; \code{center} and \code{scale} finite numeric vectors of
#'     length \code{ncol(x)}, \code{scale} positive. Use
#'     \code{rep(0, p)} and \code{rep(1, p)} for neither.}
#' }
#'
#' Methods:
#' \describe{
#'   \item{\code{$multiply(v)}, \code{$multiply_transpose(u)}}{\eqn{X_d v}
#'     for \code{v} of length \code{p}, \eqn{X_d^T u} for \code{u} of length
#'     \code{n}. Columns whose entry of \code{v} is zero are skipped, so a
#'     product with a sparse \code{v} costs only its non-zeros.}
#'   \item{\code{$columns(idx)}}{the columns of \eqn{X_d} at the 0-based
#'     positions \code{idx} (the module's convention), as a dense
#'     \code{n x length(idx)} matrix.}
#'   \item{\code{$gram(w, d)}}{a new \code{\link{LinearOp}} for the
#'     \eqn{p \times p} operator \eqn{X_d^T \mathrm{diag}(w) X_d +
#'     \mathrm{diag}(d)}, sharing the design; \code{w} of length \code{n} and
#'     \code{d} of length \code{p}, either may be a single number (recycled).
#'     Its stored diagonal \eqn{\sum_i w_i (x_{ij} - c_j)^2 / s_j^2 + d_j} is
#'     computed in one pass over \code{x}. It is accepted wherever an
#'     operator is (\code{lasso_post_selection_constraints},
#'     \code{AffineConstraints}, ...).}
#'   \item{\code{$center()}, \code{$scale()}, \code{$rows()},
#'     \code{$cols()}}{the vectors and shape given at construction.}
#' }
#'
#' For a dense \code{x} the centring is applied entry by entry, exactly; for a
#' sparse one it is the closed form above, whose rounding grows with the
#' ratio of \eqn{|c_j|} to the spread of column \eqn{j}.
#'
#' Changing \code{x} in R after the handle was made does not change the
#' handle: R copies a matrix that is in use before modifying it. A
#' file-backed \code{x} (as the fit reads an FBM) is read from its file at
#' each product; a method called after that file was truncated fails with an
#' error saying that the backing file changed size, instead of reading past
#' its end.
#' \code{\link{column_moments}} gives the centre and scale that remove the
#' intercept and standardize the columns.
#'
#' @aliases DesignCpp Rcpp_DesignCpp-class
#' @examples
#' # DesignCpp
#' x <- matrix(c(1, 2, 4, 0, 1, 5), 3)
#' m <- column_moments(x)
#' design <- new(DesignCpp, x, m$mean, m$sd)
#' xd <- scale(x, m$mean, m$sd)
#' all.equal(design$multiply(c(1, -1)), drop(xd %*% c(1, -1)))
#' Q <- design$gram(1, 1e-6)
#' all.equal(Q$to_dense(), crossprod(xd) + diag(1e-6, 2), check.attributes = FALSE)
#' @export DesignCpp
NULL

#' Column means and standard deviations without a copy
#'
#' The mean and the standard deviation with divisor \eqn{n} (as glmnet
#' standardizes) of every column of a numeric matrix or a
#' \code{Matrix::dgCMatrix}, read in place in one pass. In a sparse column
#' with \eqn{k} stored entries the \eqn{n - k} zeros enter in closed form.
#'
#' @param x a numeric matrix or a \code{dgCMatrix} with at least one row and
#'   one column and finite entries.
#' @return A list with numeric vectors \code{mean} and \code{sd}, of length
#'   \code{ncol(x)}.
#' @name column_moments
#' @family low-level interface
#' @keywords internal
#' @examples
#' x <- matrix(c(1, 2, 4, 0, 1, 5), 3)
#' column_moments(x)
#' @export column_moments
NULL

# The workflow's own handle of a design: the same methods as a DesignCpp
# object (`design$multiply(v)`, `design$gram(w, d)`, ...), as R closures over
# a plain external pointer. A reference-class object costs about a third of
# a millisecond to make and as much again at the first call of each of its
# methods, and a fit makes several designs (the re-centred ones of a
# likelihood's Newton steps and refit): on a small design, more than the
# products they serve. Every native entry that takes a design takes either
# kind.
design_handle <- function(x, center, scale) plain_design(design_pointer(x, center, scale))

plain_design <- function(pointer) {
  dims <- design_dim(pointer)
  structure(list(
    pointer = pointer,
    multiply = function(v) design_multiply(pointer, v),
    multiply_transpose = function(u) design_multiply_transpose(pointer, u),
    multiply_transpose_block = function(U) design_multiply_transpose_block(pointer, U),
    columns = function(idx) design_columns(pointer, idx),
    gram = function(w, d) design_gram(pointer, w, d),
    center = function() design_center(pointer),
    scale = function() design_scale(pointer),
    rows = function() dims[[1]],
    cols = function() dims[[2]]
  ), class = "dorvemat_design")
}

# The design re-centred at `center` over the same x, of the kind it was given.
recentred_design <- function(design, center) {
  out <- design_recentred(design, center)
  if (typeof(out) == "externalptr") plain_design(out) else out
}
