# The design Xd = (X − 1cᵀ)·diag(1/s) is checked against base R on the
# explicitly centred and scaled matrix, for dense and sparse X.

explicit_design <- function(x, center, scale) {
  x <- as.matrix(x)
  sweep(sweep(x, 2, center), 2, scale, "/")
}

# A compressed-column matrix with the given (row, column, value) entries;
# sparseMatrix keeps a zero given explicitly as a stored entry.
sparse_of <- function(n, p, i, j, x) {
  Matrix::sparseMatrix(i = i, j = j, x = as.numeric(x), dims = c(n, p))
}

# Small fixtures covering the shapes that break index arithmetic: one column,
# fewer rows than columns, a sparse column of zeros and a stored zero, and
# means far from zero next to the spread.
design_cases <- function() {
  set.seed(3)
  wide <- matrix(rnorm(15), 3, 5)
  offset <- sweep(matrix(rnorm(24), 8, 3), 2, c(1e4, -50, 0), "+")
  sparse <- sparse_of(6, 4, i = c(1, 4, 2, 3, 6, 5, 6), j = c(1, 1, 3, 3, 3, 4, 4),
                      x = c(2, -1, 0.5, 0, 3, -2, 1))
  stopifnot(length(sparse@x) == 7)
  list(
    dense = list(x = offset, center = c(1e4, -50, 0.3), scale = c(2, 0.5, 1)),
    one_column = list(x = matrix(c(1, 4, 2, 7), 4), center = 2, scale = 3),
    wide = list(x = wide, center = rnorm(5), scale = runif(5, 0.5, 2)),
    sparse = list(x = sparse, center = c(0.1, 0, -0.2, 0.5), scale = c(1, 2, 0.5, 1.5)),
    sparse_one_column = list(x = sparse_of(3, 1, 2, 1, 4), center = 1, scale = 2),
    sparse_wide = list(x = Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 2, 5), x = c(1, -2, 3), dims = c(3, 5)),
                       center = c(0, 1, 0, 0, -1), scale = rep(1, 5))
  )
}

test_that("products, columns and the operator match the explicitly centred and scaled matrix", {
  for (name in names(design_cases())) {
    case <- design_cases()[[name]]
    Xd <- explicit_design(case$x, case$center, case$scale)
    design <- new(DesignCpp, case$x, case$center, case$scale)
    n <- nrow(Xd)
    p <- ncol(Xd)
    set.seed(7)
    v <- rnorm(p)
    u <- rnorm(n)
    expect_equal(design$multiply(v), drop(Xd %*% v), tolerance = 1e-12, label = name)
    expect_equal(design$multiply_transpose(u), drop(crossprod(Xd, u)), tolerance = 1e-12, label = name)
    U <- cbind(u, rnorm(n), 0, -u)
    expect_equal(design$multiply_transpose_block(U), crossprod(Xd, U), tolerance = 1e-12, ignore_attr = TRUE,
                 label = name)
    # A vector with zeros takes the path that skips columns.
    v[1] <- 0
    expect_equal(design$multiply(v), drop(Xd %*% v), tolerance = 1e-12, label = name)
    idx <- rev(seq_len(p)) - 1
    expect_equal(design$columns(idx), Xd[, idx + 1, drop = FALSE], tolerance = 1e-12,
                 ignore_attr = TRUE, label = name)
    expect_equal(c(design$rows(), design$cols()), c(n, p), label = name)
    expect_identical(design$center(), as.numeric(case$center), label = name)
    expect_identical(design$scale(), as.numeric(case$scale), label = name)
  }
})

test_that("a Gram operator and its diagonal match the crossproduct of the explicit matrix", {
  for (name in names(design_cases())) {
    case <- design_cases()[[name]]
    Xd <- explicit_design(case$x, case$center, case$scale)
    n <- nrow(Xd)
    p <- ncol(Xd)
    design <- new(DesignCpp, case$x, case$center, case$scale)
    set.seed(8)
    w <- runif(n, 0.5, 2)
    d <- runif(p)
    gram <- design$gram(w, d)
    expected <- crossprod(Xd, w * Xd) + diag(d, p)
    expect_equal(gram$to_dense(), expected, tolerance = 1e-12, ignore_attr = TRUE, label = name)
    expect_equal(gram$diagonal(), colSums(w * Xd^2) + d, tolerance = 1e-12, label = name)
    x <- rnorm(p)
    expect_equal(gram$multiply_transpose(x), gram$multiply(x), label = name)
    expect_transpose_identity(gram)
    # Single numbers are recycled: Q = XdᵀXd + εI and Σ = σ²·XdᵀXd.
    expect_equal(design$gram(1, 0.1)$to_dense(), crossprod(Xd) + diag(0.1, p), tolerance = 1e-12,
                 ignore_attr = TRUE, label = name)
    expect_equal(design$gram(4, 0)$diagonal(), 4 * colSums(Xd^2), tolerance = 1e-12, label = name)
  }
})

test_that("the one-pass Gram product gives XdᵀWXd·Q and Xd·Q across blocks of rows", {
  # 8,200 rows cross the boundary of the design's blocks of rows; a zero row
  # of Q takes the path that leaves its column out of Xd·Q.
  set.seed(13)
  n <- 8200
  p <- 4
  dense <- sweep(matrix(rnorm(n * p), n), 2, c(1e4, 0, -3, 1), "+")
  for (x in list(dense, Matrix::rsparsematrix(n, p, 0.01))) {
    center <- c(1e4, 0.1, -3, 0.5)
    scale <- c(2, 1, 0.5, 3)
    Xd <- explicit_design(x, center, scale)
    design <- new(DesignCpp, x, center, scale)
    w <- runif(n, 0.5, 2)
    Q <- cbind(c(1, -2, 0.5, 3), c(0, 1, 0, -1), c(0, 0, 2, 0))
    Q[2, ] <- 0
    out <- gram_product(design, Q, w)
    expect_equal(out$design_product, Xd %*% Q, tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(out$product, crossprod(Xd, w * (Xd %*% Q)), tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(gram_product(design, Q[, 1, drop = FALSE])$product, crossprod(Xd, Xd %*% Q[, 1]),
                 tolerance = 1e-12, ignore_attr = TRUE)
  }
  expect_error(gram_product(design, Q[1:3, ], w), "Q must have length design\\$cols\\(\\) = 4")
  expect_error(gram_product(design, Q, w[-1]), "w must have length 1 or design\\$rows\\(\\)")
})

test_that("Gram products with few non-zeros, from the kept columns, match the dense formula", {
  # A design keeps columns of XdᵀXd for products with few non-zeros (here
  # up to 30 dense, 9 sparse: never more numbers than x stores); supports
  # that come back reuse them, and supports beyond room take the plain
  # product. Q and Σ share the design's columns.
  set.seed(12)
  n <- 30
  p <- 50
  for (x in list(matrix(rnorm(n * p), n), Matrix::rsparsematrix(n, p, 0.3))) {
    center <- colMeans(as.matrix(x))
    Xd <- explicit_design(x, center, rep(2, p))
    design <- new(DesignCpp, x, center, rep(2, p))
    Q <- design$gram(1, 0.1)
    Sigma <- design$gram(4, 0)
    for (support in list(c(3, 7, 11), c(7, 3), 1:20, 21:45, c(3, 45), 46)) {
      v <- replace(numeric(p), support, rnorm(length(support)))
      expect_equal(Q$multiply(v), drop(crossprod(Xd) %*% v) + 0.1 * v, tolerance = 1e-12)
      expect_equal(Sigma$multiply(v), 4 * drop(crossprod(Xd) %*% v), tolerance = 1e-12)
    }
  }
})

test_that("column moments are base R's mean and divisor-n standard deviation, dense and sparse alike", {
  for (name in names(design_cases())) {
    x <- design_cases()[[name]]$x
    dense <- as.matrix(x)
    centred <- sweep(dense, 2, colMeans(dense))
    expected <- list(mean = colMeans(dense), sd = sqrt(colMeans(centred^2)))
    expect_equal(column_moments(x), expected, tolerance = 1e-12, ignore_attr = TRUE, label = name)
    expect_equal(column_moments(x), column_moments(dense), tolerance = 1e-12, label = name)
  }
  # A column whose mean is far from zero keeps its spread.
  x <- cbind(1e8 + c(-1, 0, 1, 0), c(0, 0, 0, 0))
  expect_equal(column_moments(x)$sd, c(sqrt(0.5), 0))
})

test_that("a sparse design gives the dense design's answers on the same data", {
  set.seed(11)
  x <- Matrix::rsparsematrix(40, 12, density = 0.15)
  x[, 5] <- 0
  dense <- as.matrix(x)
  m <- column_moments(x)
  scale <- ifelse(m$sd > 0, m$sd, 1)
  sparse_design <- new(DesignCpp, x, m$mean, scale)
  dense_design <- new(DesignCpp, dense, m$mean, scale)
  v <- rnorm(12)
  u <- rnorm(40)
  w <- runif(40)
  expect_equal(sparse_design$multiply(v), dense_design$multiply(v), tolerance = 1e-13)
  expect_equal(sparse_design$multiply_transpose(u), dense_design$multiply_transpose(u), tolerance = 1e-13)
  expect_equal(sparse_design$columns(0:11), dense_design$columns(0:11), tolerance = 1e-13)
  expect_equal(sparse_design$gram(w, 0.5)$multiply(v), dense_design$gram(w, 0.5)$multiply(v), tolerance = 1e-13)
  expect_equal(sparse_design$gram(w, 0.5)$diagonal(), dense_design$gram(w, 0.5)$diagonal(), tolerance = 1e-13)
  # Centred by its own means, the design is orthogonal to the constant.
  expect_equal(sparse_design$multiply_transpose(rep(1, 40)), rep(0, 12), tolerance = 1e-12)
})

test_that("Gram operators over a design stand in for dense matrices in the selection event and the model", {
  set.seed(21)
  n <- 30
  p <- 8
  x <- matrix(rnorm(n * p), n, p) + 5
  y <- drop(x[, 1:2] %*% c(2, -2)) + rnorm(n)
  m <- column_moments(x)
  design <- new(DesignCpp, x, m$mean, m$sd)
  Xd <- explicit_design(x, m$mean, m$sd)
  eps <- 1e-3
  Q <- design$gram(1, eps)
  Q_dense <- crossprod(Xd) + diag(eps, p)
  z <- design$multiply_transpose(y)
  D <- rep(8, p)
  beta <- solve_box_lasso(Q_dense, z, D)
  G <- drop(Q_dense %*% beta) - z
  from_gram <- lasso_post_selection_constraints(beta, G, Q, D, numeric(0), numeric(0))
  from_dense <- lasso_post_selection_constraints(beta, G, Q_dense, D, numeric(0), numeric(0))
  expect_gt(length(from_gram$E), 0)
  expect_identical(from_gram$E, from_dense$E)
  expect_equal(from_gram$b, from_dense$b, tolerance = 1e-10)
  expect_equal(from_gram$A$to_dense(), from_dense$A$to_dense(), tolerance = 1e-10)

  coords <- selection_coordinates_cpp(from_gram$score, z, beta, -G, Q$diagonal())
  coords_dense <- selection_coordinates_cpp(from_dense$score, z, beta, -G, diag(Q_dense))
  expect_equal(coords$inactive_S(coords$E_c()), coords_dense$inactive_S(coords_dense$E_c()), tolerance = 1e-10)

  sigma <- 1.5
  Sigma <- design$gram(sigma^2, 0)
  noisy <- z + rnorm(p)
  model <- new(AffineConstraints, z, noisy, Sigma, NULL, 0.5)
  model_dense <- new(AffineConstraints, z, noisy, sigma^2 * crossprod(Xd), NULL, 0.5)
  eta <- replace(numeric(p), 2, 1)
  for (field in c("theta_hat", "gamma", "c", "naive_variance")) {
    expect_equal(model$compute_contrast(eta)[[field]], model_dense$compute_contrast(eta)[[field]],
                 tolerance = 1e-10, label = field)
  }
})

test_that("operators keep R's matrix alive, and changing the matrix in R leaves them unchanged", {
  set.seed(5)
  make <- function(sparse) {
    x <- matrix(rnorm(20), 5, 4)
    x[x < 0] <- 0
    if (sparse) x <- methods::as(x, "CsparseMatrix")
    design <- new(DesignCpp, x, rep(0.2, 4), rep(2, 4))
    list(x = as.matrix(x), gram = design$gram(1, 0))
  }
  for (sparse in c(FALSE, TRUE)) {
    made <- make(sparse)
    gc()
    Xd <- explicit_design(made$x, rep(0.2, 4), rep(2, 4))
    expect_equal(made$gram$to_dense(), crossprod(Xd), ignore_attr = TRUE)
  }

  x <- matrix(1:6 + 0.5, 3, 2)
  s <- methods::as(x, "CsparseMatrix")
  dense_op <- new(DesignCpp, x, c(0, 0), c(1, 1))$gram(1, 0)
  sparse_op <- new(DesignCpp, s, c(0, 0), c(1, 1))$gram(1, 0)
  x[1, 1] <- 100
  s@x[1] <- 100
  s[2, 2] <- -100
  rm(x, s)
  gc()
  expect_equal(dense_op$to_dense(), crossprod(matrix(1:6 + 0.5, 3, 2)))
  expect_equal(sparse_op$to_dense(), crossprod(matrix(1:6 + 0.5, 3, 2)))
})

test_that("bad inputs are refused with errors that name the argument", {
  x <- matrix(c(1, 2, 3, 5, 4, 4), 3)
  ok <- list(x = x, center = c(2, 4), scale = c(1, 1))
  with_na <- replace(x, 2, NA)
  broken <- methods::as(x, "CsparseMatrix")
  broken@i[1] <- 7L
  unsorted <- methods::as(x, "CsparseMatrix")
  unsorted@i[1:2] <- c(1L, 0L)
  sparse_na <- methods::as(x, "CsparseMatrix")
  sparse_na@x[3] <- NaN
  cases <- list(
    list(list(x = as.data.frame(x)), "x must be a numeric matrix or a dgCMatrix, not data.frame"),
    list(list(x = matrix(letters[1:4], 2)), "not character matrix"),
    list(list(x = methods::as(methods::as(x, "CsparseMatrix"), "TsparseMatrix")), "not dgTMatrix"),
    list(list(x = with_na), "x must not contain missing or infinite values"),
    list(list(x = sparse_na), "x must not contain missing or infinite values"),
    list(list(x = matrix(0, 0, 2)), "x must have at least one row and one column, not 0 x 2"),
    list(list(x = broken), "x is not a valid dgCMatrix"),
    list(list(x = unsorted), "x is not a valid dgCMatrix"),
    list(list(center = 1), "center must have length ncol\\(x\\) = 2, not 1"),
    list(list(center = c(1, NA)), "center must not contain missing or infinite values"),
    list(list(center = c(TRUE, FALSE)), "center must be a numeric vector, not logical"),
    list(list(scale = c(1, 0)), "scale must be positive; entry 2"),
    list(list(scale = c(-1, 1)), "scale must be positive; entry 1"),
    list(list(scale = c(1, Inf)), "scale must not contain missing or infinite values"),
    list(list(scale = 1:3), "scale must have length ncol\\(x\\) = 2, not 3")
  )
  for (case in cases) {
    args <- utils::modifyList(ok, case[[1]])
    expect_error(new(DesignCpp, args$x, args$center, args$scale), case[[2]])
  }
  expect_error(column_moments(as.data.frame(x)), "x must be a numeric matrix or a dgCMatrix")
  expect_error(column_moments(with_na), "x must not contain missing or infinite values")
  expect_error(column_moments(broken), "x is not a valid dgCMatrix")

  design <- new(DesignCpp, x, c(2, 4), c(1, 1))
  expect_error(design$multiply(1:3), "v must have length ncol\\(x\\) = 2, not 3")
  expect_error(design$multiply_transpose(1:2), "u must have length nrow\\(x\\) = 3, not 2")
  expect_error(design$multiply_transpose_block(matrix(0, 2, 2)), "U must have nrow\\(x\\) = 3 rows, not 2")
  expect_error(design$multiply_transpose_block(1:3), "U must be a numeric matrix")
  expect_error(design$columns(2), "idx must hold 0-based column positions between 0 and 1")
  expect_error(design$columns(0.5), "idx must hold 0-based column positions")
  expect_error(design$columns(-1), "idx must hold 0-based column positions")
  expect_error(design$gram(1:2, 0), "w must have length 1 or nrow\\(x\\) = 3, not 2")
  expect_error(design$gram(1, c(0, 0, 0)), "d must have length 1 or ncol\\(x\\) = 2, not 3")
  expect_error(design$gram(NA_real_, 0), "w must not contain missing or infinite values")
  expect_error(design$gram(1, "a"), "d must be a numeric vector, not character")
  expect_error(new(DesignCpp, x, c(2, 4)), "no valid constructor")
})

test_that("glmnet with an intercept and standardization fits the implicit design without a centred copy", {
  # The solver can be handed x itself, dense or sparse: glmnet's intercept
  # centres and its standardization scales by the divisor-n standard
  # deviation, so its coefficients times the scale are the fit on Xd. Bounds
  # on the scaled coefficients become bounds divided by the scale.
  set.seed(9)
  n <- 60
  p <- 10
  x <- matrix(rnorm(n * p, mean = 3), n, p) %*% diag(seq(0.5, 5, length.out = p))
  x[, 1:4] <- x[, 1:4] * (matrix(runif(n * 4), n, 4) < 0.3)
  y <- drop(x[, 1:3] %*% c(1, -1, 0.5)) + rnorm(n) + 4
  m <- column_moments(x)
  Xd <- new(DesignCpp, x, m$mean, m$sd)$columns(seq_len(p) - 1)
  lower <- rep(-0.3, p)
  common <- list(family = "gaussian", alpha = 0.95, lambda = 0.05 * exp(seq(log(20), 0, length.out = 8)),
                 penalty.factor = seq(0.5, 1.5, length.out = p), thresh = 1e-14, maxit = 1e6)
  explicit <- do.call(glmnet::glmnet, c(list(x = Xd, y = y - mean(y), intercept = FALSE, standardize = FALSE,
                                             lower.limits = lower), common))
  for (input in list(x, methods::as(x, "CsparseMatrix"))) {
    implicit <- do.call(glmnet::glmnet, c(list(x = input, y = y, intercept = TRUE, standardize = TRUE,
                                               lower.limits = lower / m$sd), common))
    expect_equal(as.numeric(implicit$beta[, 8]) * m$sd, as.numeric(explicit$beta[, 8]), tolerance = 1e-9)
  }
  expect_true(any(explicit$beta[, 8] == -0.3))
})

test_that("designs and their operators keep their data when collected at every allocation", {
  # In a child process, under gctorture(): an R value the bindings hold
  # without protection, or a matrix released while an operator still reads
  # it, shows as a wrong answer or a crash.
  checks <- callr::r(function() {
    library(dorvemat)
    tortured <- function(expr) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
      expr
    }
    # The inputs live only in this function's frame. Each tortured call
    # takes seconds, so only the paths that allocate are tortured: the
    # conversion of an integer matrix, the slots of a sparse one and the
    # handle of a Gram operator.
    make <- function() {
      x <- matrix(sin(1:60), 20)
      s <- Matrix::Matrix(x * (x > 0.5), sparse = TRUE)
      i <- matrix(1:60, 20)
      list(dense = new(DesignCpp, x, rep(0.1, 3), c(1, 2, 3)),
           integer = tortured(new(DesignCpp, i, rep(0, 3), rep(1, 3))),
           sparse = tortured(new(DesignCpp, s, rep(0.1, 3), c(1, 2, 3))))
    }
    designs <- make()
    w <- 1 + cos(1:20)^2
    grams <- lapply(designs, function(d) d$gram(w, 0.5))
    grams$sparse <- tortured(designs$sparse$gram(w, 0.5))
    s <- Matrix::Matrix(matrix(sin(1:60), 20), sparse = TRUE)
    moments <- tortured(column_moments(s))
    cols <- lapply(designs, function(d) d$columns(0:2))
    rm(designs)
    gc()
    x <- matrix(sin(1:60), 20)
    explicit <- list(dense = sweep(x - 0.1, 2, 1:3, "/"), integer = matrix(1:60, 20),
                     sparse = sweep(x * (x > 0.5) - 0.1, 2, 1:3, "/"))
    c(lapply(names(cols), function(k) isTRUE(all.equal(cols[[k]], explicit[[k]], check.attributes = FALSE))),
      lapply(names(grams), function(k) {
        isTRUE(all.equal(grams[[k]]$to_dense(), crossprod(explicit[[k]], (1 + cos(1:20)^2) * explicit[[k]]) +
                           diag(0.5, 3)))
      }),
      isTRUE(all.equal(moments$mean, colMeans(x))))
  }, libpath = .libPaths(), timeout = 600)
  expect_true(all(unlist(checks)))
  expect_length(checks, 7)
})
