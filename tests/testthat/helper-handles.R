# A handle whose external pointer is null, as R restores any handle saved to
# disk: the object behind it did not survive the session.
restored_handle <- function(handle) {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(handle, path)
  readRDS(path)
}

# yᵀ(A x) = (Aᵀ y)ᵀ x for random x, y: catches a transpose that is not the
# transpose of the forward product.
expect_transpose_identity <- function(A, seed = 1) {
  set.seed(seed)
  x <- rnorm(A$cols())
  y <- rnorm(A$rows())
  lhs <- sum(y * A$multiply(x))
  rhs <- sum(A$multiply_transpose(y) * x)
  expect_equal(lhs, rhs, tolerance = 1e-10 * max(1, abs(lhs)))
}
