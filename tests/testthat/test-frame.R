test_that("the library registers only the module's boot routine", {
  routines <- getDLLRegisteredRoutines("dorvemat")
  expect_identical(names(routines$.Call), "_rcpp_module_boot_dorvemat_cpp")
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["dorvemat"]][["dynamicLookup"]])
  # With dynamic lookup off an unregistered symbol is unreachable.
  expect_error(.Call("R_init_dorvemat", PACKAGE = "dorvemat"))
})

test_that("LinearOp factories are chosen by argument count", {
  X <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  expect_error(new(LinearOp), "no valid constructor available for the argument list", fixed = TRUE)
  expect_error(new(LinearOp, X, 1, 2, 3), "no valid constructor available for the argument list", fixed = TRUE)
  A <- new(LinearOp, X)
  expect_error(A$multiply(1, 2), "could not find valid method", fixed = TRUE)
  expect_error(A$rows(1), "could not find valid method", fixed = TRUE)
  expect_error(A$to_dense(NULL), "could not find valid method", fixed = TRUE)
  expect_identical(A$rows(), 3L)
  expect_error(new(LinearOp, 1:3), "Not a matrix.", fixed = TRUE)
})

test_that("a dense operator reproduces its matrix and its transpose", {
  cases <- list(
    square = matrix(c(2, -1, 0.5, 3, 7, 1, -2, 0, 4), 3),
    tall = matrix(rnorm(40), 20),
    wide = matrix(rnorm(40), 2),
    one_column = matrix(rnorm(25), 25)
  )
  for (name in names(cases)) {
    X <- cases[[name]]
    A <- new(LinearOp, X)
    expect_identical(c(A$rows(), A$cols()), dim(X), label = name)
    expect_identical(A$to_dense(), X, label = name)
    x <- seq_len(ncol(X)) / 3
    expect_equal(A$multiply(x), drop(X %*% x), label = name)
    expect_equal(A$multiply_transpose(seq_len(nrow(X))), drop(crossprod(X, seq_len(nrow(X)))), label = name)
    expect_transpose_identity(A)
    expect_identical(A$diagonal(), if (nrow(X) == ncol(X)) diag(X) else numeric(0), label = name)
  }
})

test_that("integer and logical matrices are coerced to double", {
  A <- new(LinearOp, matrix(1:4, 2))
  expect_identical(A$to_dense(), matrix(as.double(1:4), 2))
  B <- new(LinearOp, matrix(c(TRUE, FALSE, FALSE, TRUE), 2))
  expect_identical(B$diagonal(), c(1, 1))
  expect_identical(B$multiply(c(3, 4)), c(3, 4))
})

test_that("empty operators have empty products and dense forms", {
  Z <- new(LinearOp, matrix(numeric(0), 0, 0))
  expect_identical(c(Z$rows(), Z$cols()), c(0L, 0L))
  expect_identical(Z$diagonal(), numeric(0))
  expect_identical(dim(Z$to_dense()), c(0L, 0L))
  expect_identical(Z$multiply(numeric(0)), numeric(0))

  W <- new(LinearOp, matrix(numeric(0), 4, 0))
  expect_identical(dim(W$to_dense()), c(4L, 0L))
  expect_identical(W$multiply(numeric(0)), numeric(4))
  expect_identical(W$multiply_transpose(1:4), numeric(0))
})

test_that("products refuse vectors of the wrong length, naming both lengths", {
  A <- new(LinearOp, matrix(rnorm(60), 20, 3))
  expect_error(A$multiply(rnorm(20)), "multiply: expected a vector of length 3, got length 20", fixed = TRUE)
  expect_error(A$multiply_transpose(rnorm(3)), "expected a vector of length 20, got length 3", fixed = TRUE)
  expect_error(A$multiply(numeric(0)), "got length 0", fixed = TRUE)
  expect_equal(A$multiply(c(1, 0, 0)), A$to_dense()[, 1])
})

test_that("handles whose object did not survive are refused, never followed", {
  A <- new(LinearOp, diag(3))
  B <- restored_handle(A)
  expect_error(B$rows())
  expect_error(B$multiply(1:3))
  expect_identical(A$rows(), 3L)
})

test_that("an operator outlives the R matrix it was built from", {
  X <- matrix(rnorm(30), 5)
  A <- new(LinearOp, X)
  X[] <- 0
  rm(X)
  gc()
  expect_false(all(A$to_dense() == 0))
})
