gram_fixture <- function(n = 7, p = 4, seed = 3) {
  set.seed(seed)
  list(X = matrix(rnorm(n * p), n, p), w = runif(n, 0.5, 2), d = runif(p))
}

test_that("Gram operators equal the matrices built in base R, without forming them", {
  f <- gram_fixture()
  cases <- list(
    gram = list(op = new(LinearOp, f$X, f$w), dense = t(f$X) %*% diag(f$w) %*% f$X),
    gram_diag = list(op = new(LinearOp, f$X, f$w, f$d), dense = t(f$X) %*% diag(f$w) %*% f$X + diag(f$d)),
    negative_weights = list(op = new(LinearOp, f$X, -f$w), dense = -t(f$X) %*% diag(f$w) %*% f$X)
  )
  for (name in names(cases)) {
    A <- cases[[name]]$op
    dense <- cases[[name]]$dense
    expect_identical(c(A$rows(), A$cols()), c(4L, 4L), label = name)
    expect_equal(A$to_dense(), dense, label = name)
    expect_equal(A$diagonal(), diag(dense), label = name)
    v <- rnorm(4)
    expect_equal(A$multiply_transpose(v), A$multiply(v), label = name)
    expect_transpose_identity(A)
  }
  expect_lt(min(eigen(cases$negative_weights$op$to_dense())$values), 0)
})

test_that("stored Gram diagonals agree with colSums and with the dense form", {
  f <- gram_fixture(n = 50, p = 6)
  expect_equal(new(LinearOp, f$X, f$w)$diagonal(), colSums(f$X^2 * f$w))
  expect_equal(new(LinearOp, f$X, f$w, f$d)$diagonal(), colSums(f$X^2 * f$w) + f$d)
})

test_that("Gram factories check weights before the diagonal", {
  f <- gram_fixture()
  msg_w <- "weights must have length nrow(X)"
  msg_d <- "diagonal must have length ncol(X)"
  expect_error(new(LinearOp, f$X, c(f$w, 1)), msg_w, fixed = TRUE)
  expect_error(new(LinearOp, f$X, c(f$w, 1), f$d), msg_w, fixed = TRUE)
  expect_error(new(LinearOp, f$X, f$w, f$d[-1]), msg_d, fixed = TRUE)
  expect_error(new(LinearOp, f$X, f$w[-1], f$d[-1]), msg_w, fixed = TRUE)
  expect_error(new(LinearOp, f$w, f$w), "Not a matrix.", fixed = TRUE)
})

test_that("with no observations the Gram operator is zero plus its diagonal", {
  X <- matrix(numeric(0), 0, 3)
  G <- new(LinearOp, X, numeric(0))
  expect_identical(G$to_dense(), matrix(0, 3, 3))
  expect_identical(G$diagonal(), numeric(3))
  D <- new(LinearOp, X, numeric(0), c(1, 2, 3))
  expect_identical(D$to_dense(), diag(c(1, 2, 3)))
  expect_identical(D$diagonal(), c(1, 2, 3))
})

test_that("scaled operators scale products and diagonals and leave the receiver alone", {
  f <- gram_fixture()
  A <- new(LinearOp, f$X, f$w, f$d)
  dense <- A$to_dense()
  v <- rnorm(4)
  cases <- list(
    list(op = A$scaled(2), factor = 2),
    list(op = A$scaled(0), factor = 0),
    list(op = A$scaled(-0.5), factor = -0.5),
    list(op = A$scaled(2)$scaled(3), factor = 6)
  )
  for (case in cases) {
    S <- case$op
    expect_equal(S$multiply(v), case$factor * A$multiply(v), label = case$factor)
    expect_equal(S$diagonal(), case$factor * A$diagonal(), label = case$factor)
    expect_equal(S$to_dense(), case$factor * dense, label = case$factor)
    expect_transpose_identity(S)
  }
  expect_identical(A$to_dense(), dense)
  R <- new(LinearOp, matrix(rnorm(6), 3))$scaled(4)
  expect_identical(R$diagonal(), numeric(0))
  expect_identical(c(R$rows(), R$cols()), c(3L, 2L))
})

test_that("a scaled operator keeps its base alive after the base handle is collected", {
  f <- gram_fixture()
  A <- new(LinearOp, f$X, f$w)
  expected <- 3 * A$to_dense()
  S <- A$scaled(3)
  rm(A)
  gc()
  expect_equal(S$to_dense(), expected)
})

test_that("a row stack applies each block once per product and skips empty blocks", {
  core <- core_env()
  set.seed(5)
  A1 <- matrix(rnorm(12), 3, 4)
  A2 <- matrix(rnorm(8), 2, 4)
  empty <- matrix(numeric(0), 0, 4)
  one <- core$core_vstack(list(A1))
  expect_equal(one$dense, A1)
  expect_equal(one$dense_t, t(A1))
  s <- core$core_vstack(list(A1, empty, A2))
  expect_identical(c(s$rows, s$cols), c(5, 4))
  expect_equal(s$dense, rbind(A1, A2))
  expect_equal(s$dense_t, t(rbind(A1, A2)))
  # to_dense applies every block once per column (4) and the transpose once per row (5).
  expect_identical(s$block_calls, c(9L, 0L, 9L))
})

test_that("a row stack refuses an empty list and blocks of other widths", {
  core <- core_env()
  expect_error(core$core_vstack(list()), "VStackOperator needs at least one operator", fixed = TRUE)
  expect_error(core$core_vstack(list(matrix(0, 3, 4), matrix(0, 2, 5))), "constraint blocks stacked by rows must have the same number of columns, got 4 and 5", fixed = TRUE)
})

test_that("a composite is the sum of its sparse, low-rank and diagonal terms", {
  core <- core_env()
  set.seed(6)
  U <- matrix(rnorm(8), 4, 2)
  V <- matrix(rnorm(8), 4, 2)
  d <- c(1, -2, 3, 0.5)
  none <- matrix(numeric(0), 4, 0)
  comps <- list(
    list(i = c(0L, 2L, 2L, 3L), j = c(1L, 0L, 0L, 3L), x = c(1.5, 2, 0.25, -1), U = U, V = V, d = d),
    list(i = 1L, j = 2L, x = 0, U = none, V = none, d = numeric(0)),
    list(i = integer(0), j = integer(0), x = numeric(0), U = none, V = none, d = d)
  )
  S <- matrix(0, 4, 4)
  S[1, 2] <- 1.5
  S[3, 1] <- 2.25 # duplicate triplets are summed
  S[4, 4] <- -1
  expected <- S + U %*% t(V) + diag(d) + diag(d)
  out <- core$core_composite(4L, 4L, comps)
  expect_equal(out$dense, expected)
  expect_equal(out$dense_t, t(expected))
  nothing <- core$core_composite(3L, 2L, list())
  expect_identical(nothing$dense, matrix(0, 3, 2))
  expect_identical(nothing$dense_t, matrix(0, 2, 3))
})

test_that("a sparse product is S times the operator and always applies it", {
  core <- core_env()
  set.seed(7)
  B <- matrix(rnorm(15), 3, 5)
  out <- core$core_sparse_product(2L, 3L, c(0L, 1L, 1L, 0L), c(2L, 0L, 0L, 1L), c(1, 2, 3, -1), B)
  S <- matrix(c(0, 5, -1, 0, 1, 0), 2)
  expect_equal(out$dense, S %*% B)
  expect_equal(out$dense_t, t(S %*% B))
  zero <- core$core_sparse_product(2L, 3L, integer(0), integer(0), numeric(0), B)
  expect_identical(zero$dense, matrix(0, 2, 5))
  expect_identical(zero$dense_t, matrix(0, 5, 2))
  expect_identical(zero$inner_calls, 7L)
})
