# File-backed designs: a bigstatsr FBM (doubles, or bytes decoded through
# the code table of an FBM.code256) or a file-backed bigmemory big.matrix.
#
# The fit never reads such a matrix through R: the native design maps its
# backing file and streams over its columns in place (src/mapped_file.h), so
# a design larger than memory costs the process no more memory than its
# products' vectors. What the native side needs (the backing file, the
# offset of the first entry, the type of the entries, the dimensions and the
# code table) is read from the description the matrix's own package keeps,
# and carried in a small list of class "dorvemat_file_matrix". Its `columns`
# are the file's columns that make up the design, so that the workflow can
# leave constant columns out (x[, kept]) without copying anything; dim(),
# dimnames() and `[` make it look like a matrix to the workflow, and
# as.matrix() reads the few columns that a refit needs into memory.

# TRUE for the file-backed matrices the fit reads in place.
is_file_backed <- function(x) {
  inherits(x, "dorvemat_file_matrix") || inherits(x, "FBM") || inherits(x, "big.matrix")
}

is_file_matrix <- function(x) inherits(x, "dorvemat_file_matrix")

# The description of a file-backed x; `x` is the name of the argument. The
# backing file must hold every entry the description promises: the native
# side maps it, and reading past the end of a file would end the process.
file_matrix <- function(x) {
  described <- if (is_file_matrix(x)) x else if (inherits(x, "FBM")) fbm_description(x) else big_matrix_description(x)
  check_backing_file(described)
  described
}

check_backing_file <- function(x) {
  entry <- if (identical(x$type, "double")) 8 else 1
  needed <- x$offset + x$file_rows * x$file_cols * entry
  size <- file.size(x$path)
  if (is.na(size)) arg_error("the backing file of `x`, ", x$path, ", does not exist")
  if (size < needed) {
    arg_error("`x`: the backing file ", x$path, " holds ", format(size, scientific = FALSE), " bytes, fewer ",
              "than its matrix needs (", format(needed, scientific = FALSE), "); it was truncated, or is not ",
              "the matrix's file")
  }
  invisible(x)
}

# bigstatsr keeps an FBM's entries in its backing file (`backingfile`),
# column after column from the file's first byte; `type` names the C type of
# the entries, and an FBM.code256 decodes its bytes through `code256`.
fbm_description <- function(x) {
  type <- names(x$type)
  code <- NULL
  if (inherits(x, "FBM.code256")) {
    type <- "code256"
    code <- as.numeric(x$code256)
    if (length(code) != 256) arg_error("`x` is an FBM.code256 whose code table does not have 256 entries")
  } else if (!identical(type, "double")) {
    arg_error("`x` is an FBM of type \"", type, "\"; the fit reads FBMs of type \"double\" and ",
              "FBM.code256 (bytes decoded through a code table)")
  }
  new_file_matrix(x$backingfile, type, x$nrow, x$ncol, code = code)
}

# bigmemory describes a big.matrix by describe(): a file-backed one keeps its
# entries in `filename` in `dirname`, column after column; a sub.big.matrix
# is a block of columns (and rows) of its file.
big_matrix_description <- function(x) {
  if (!requireNamespace("bigmemory", quietly = TRUE)) {
    arg_error("`x` is a big.matrix, which needs the package bigmemory to be described")
  }
  if (!bigmemory::is.filebacked(x)) {
    arg_error("`x` is a big.matrix in memory, not file-backed: give it as a matrix, or make it ",
              "with bigmemory::filebacked.big.matrix()")
  }
  if (bigmemory::is.separated(x)) {
    arg_error("`x` is a big.matrix with separated columns (one file per column); the fit reads ",
              "file-backed big.matrix objects stored in one file")
  }
  d <- bigmemory::describe(x)@description
  if (!identical(d$type, "double")) {
    arg_error("`x` is a big.matrix of type \"", d$type, "\"; the fit reads big.matrix objects of type \"double\"")
  }
  if (d$rowOffset[1] != 0 || d$nrow != d$totalRows) {
    arg_error("`x` is a sub.big.matrix of some rows of its file; the fit reads whole columns")
  }
  names <- if (length(d$colNames)) d$colNames else NULL
  new_file_matrix(file.path(d$dirname, d$filename), "double", d$totalRows, d$totalCols,
                  columns = d$colOffset[1] + seq_len(d$ncol), names = names)
}

new_file_matrix <- function(path, type, rows, cols, code = NULL, columns = seq_len(cols), names = NULL) {
  path <- normalizePath(path, mustWork = FALSE)
  if (!file.exists(path)) arg_error("the backing file of `x`, ", path, ", does not exist")
  structure(list(path = path, offset = 0, type = type, file_rows = as.numeric(rows),
                 file_cols = as.numeric(cols), code = code, columns = as.numeric(columns),
                 names = names),
            class = "dorvemat_file_matrix")
}

#' @export
dim.dorvemat_file_matrix <- function(x) c(as.integer(x$file_rows), length(x$columns))

#' @export
dimnames.dorvemat_file_matrix <- function(x) list(NULL, x$names)

#' @export
`[.dorvemat_file_matrix` <- function(x, i, j, drop = TRUE) {
  if (!missing(j)) {
    keep <- seq_len(ncol(x))[j]
    if (anyNA(keep)) arg_error("`x` has ", ncol(x), " columns; the columns asked for are not among them")
    x$columns <- x$columns[keep]
    if (!is.null(x$names)) x$names <- x$names[keep]
  }
  if (missing(i)) return(x)
  as.matrix(x)[i, , drop = drop]
}

# The matrix in memory: for the few columns a refit reads, not for a design
# larger than memory.
#' @export
as.matrix.dorvemat_file_matrix <- function(x, ...) {
  p <- ncol(x)
  out <- new(DesignCpp, x, rep(0, p), rep(1, p))$columns(seq_len(p) - 1)
  colnames(out) <- x$names
  out
}

#' @export
print.dorvemat_file_matrix <- function(x, ...) {
  cat(sprintf("A file-backed %d x %d matrix (%s) read in place from %s\n", nrow(x), ncol(x), x$type, x$path))
  invisible(x)
}

# x·β for a design in memory or in a file.
design_product <- function(x, beta) {
  if (!is_file_matrix(x)) return(as.numeric(x %*% beta))
  new(DesignCpp, x, rep(0, ncol(x)), rep(1, ncol(x)))$multiply(as.numeric(beta))
}
