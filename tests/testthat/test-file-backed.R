# File-backed designs (bigstatsr's FBM and FBM.code256, bigmemory's
# file-backed big.matrix) are read in place from their backing files; a fit
# on one must be the fit on the same matrix in memory, to rounding.

# A directory for the backing files, removed when the calling test ends.
local_backing_dir <- function(envir = parent.frame()) {
  dir <- tempfile("dorvemat-file-backed-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = envir)
  dir
}

# The same n x p design in memory and in each kind of file: doubles, and
# genotypes 0/1/2 stored as bytes (an FBM.code256 decodes them through its
# code table; the table's byte 3 stands for a dosage of 0.5 to check that
# the table, not the byte, is read). Column 4 is constant, so that the fit
# reads a subset of the file's columns.
file_backed_designs <- function(dir, n = 80, p = 10, seed = 1) {
  set.seed(seed)
  bytes <- matrix(sample(0:3, n * p, replace = TRUE, prob = c(0.4, 0.3, 0.2, 0.1)), n, p)
  bytes[, 4] <- 1L
  code <- c(0, 1, 2, 0.5, rep(NA, 252))
  genotypes <- matrix(code[bytes + 1L], n, p)
  doubles <- matrix(stats::rnorm(n * p), n, p)
  doubles[, 4] <- 2
  out <- list(memory = list(doubles = doubles, genotypes = genotypes))
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    out$fbm <- bigstatsr::as_FBM(doubles, backingfile = file.path(dir, "doubles"))
    out$code256 <- bigstatsr::FBM.code256(n, p, code = code, init = as.raw(bytes),
                                          backingfile = file.path(dir, "genotypes"))
  }
  if (requireNamespace("bigmemory", quietly = TRUE)) {
    out$big <- bigmemory::filebacked.big.matrix(n, p, type = "double", backingfile = "doubles.bin",
                                                backingpath = dir, descriptorfile = "doubles.desc")
    out$big[, ] <- doubles
  }
  out
}

test_that("a fit on a file-backed design is the fit on the matrix in memory", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("bigmemory")
  d <- file_backed_designs(local_backing_dir())
  beta <- c(1, -0.8, 0.6, 0, 0, 0, 0.5, 0, 0, 0)
  y_gauss <- drop(d$memory$doubles %*% beta) + stats::rnorm(80)
  y_geno <- drop(d$memory$genotypes %*% beta) + stats::rnorm(80)
  y_binary <- stats::rbinom(80, 1, stats::plogis(drop(scale(d$memory$genotypes[, -4]) %*% beta[-4])))
  y_count <- stats::rpois(80, exp(0.5 + 0.5 * drop(d$memory$doubles %*% beta)))
  cases <- list(
    list(file = d$fbm, memory = d$memory$doubles, y = y_gauss, args = list(screen = list(top_k = 4))),
    list(file = d$big, memory = d$memory$doubles, y = y_gauss, args = list(weights = rep(1:2, 40))),
    list(file = d$code256, memory = d$memory$genotypes, y = y_geno, args = list(screen = list(top_k = 4))),
    list(file = d$code256, memory = d$memory$genotypes, y = y_binary,
         args = list(family = "binomial", combinations = list(difference = c(X1 = 1, X2 = -1)))),
    list(file = d$big, memory = d$memory$doubles, y = y_count, args = list(family = "poisson"))
  )
  for (case in cases) {
    fit <- function(x) {
      suppressMessages(do.call(selective_lasso, c(list(x, case$y, seed = 3, progress = FALSE), case$args)))
    }
    in_memory <- fit(case$memory)
    from_file <- fit(case$file)
    expect_gt(nrow(in_memory$table), 0)
    if (!is.null(case$args$combinations)) expect_true("combination" %in% in_memory$table$type)
    if (!is.null(case$args$screen)) expect_true("screened" %in% in_memory$table$type)
    expect_equal(from_file$table, in_memory$table, tolerance = 1e-10)
    expect_equal(coef(from_file), coef(in_memory), tolerance = 1e-10)
    expect_equal(predict(from_file, newx = case$file), predict(from_file, newx = case$memory), tolerance = 1e-12)
    truth <- if (is.null(case$args$family)) case$y else stats::fitted(in_memory)
    expect_equal(selection_targets(from_file, truth, case$file), selection_targets(in_memory, truth, case$memory),
                 tolerance = 1e-10)
  }
})

test_that("design_check() on a file-backed fit simulates on the same file", {
  skip_if_not_installed("bigstatsr")
  d <- file_backed_designs(local_backing_dir())
  y <- drop(d$memory$doubles[, 1:2] %*% c(1, -1)) + stats::rnorm(80)
  fbm <- d$fbm
  x <- d$memory$doubles
  from_file <- suppressMessages(selective_lasso(fbm, y, seed = 2, progress = FALSE))
  in_memory <- suppressMessages(selective_lasso(x, y, seed = 2, progress = FALSE))
  check_file <- suppressMessages(design_check(from_file, nsim = 2, seed = 4))
  check_memory <- suppressMessages(design_check(in_memory, nsim = 2, seed = 4))
  expect_equal(check_file$replications, check_memory$replications, tolerance = 1e-8)
  # The design of another call is refused, as for a matrix in memory.
  expect_error(selection_targets(from_file, y, d$code256), "not the design the fit was made on")
})

test_that("missing values and unreadable file-backed matrices are refused by name", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("bigmemory")
  dir <- local_backing_dir()
  x <- matrix(stats::rnorm(60), 20, 3)
  y <- stats::rnorm(20)
  with_na <- bigstatsr::as_FBM(replace(x, 27, NA), backingfile = file.path(dir, "na"))
  na_code <- bigstatsr::FBM.code256(20, 3, code = c(0, 1, 2, rep(NA, 253)),
                                    init = as.raw(replace(rep(0:2, 20), 45, 3L)),
                                    backingfile = file.path(dir, "na-code"))
  integers <- bigstatsr::FBM(20, 3, type = "integer", init = 1L, backingfile = file.path(dir, "int"))
  in_memory <- bigmemory::big.matrix(20, 3, type = "double", init = 0)
  separated <- bigmemory::filebacked.big.matrix(20, 3, type = "double", init = 0, separated = TRUE,
                                                backingfile = "sep", backingpath = dir,
                                                descriptorfile = "sep.desc")
  cases <- list(
    list(with_na, "`x` contains NA, NaN or infinite values in its backing file \\(first in column 2\\)"),
    list(na_code, "`x` contains NA, NaN or infinite values in its backing file \\(first in column 3\\)"),
    list(integers, "`x` is an FBM of type \"integer\""),
    list(in_memory, "`x` is a big.matrix in memory, not file-backed"),
    list(separated, "`x` is a big.matrix with separated columns \\(one file per column\\)")
  )
  for (case in cases) {
    expect_error(selective_lasso(case[[1]], y, lambda = 0.1, progress = FALSE), case[[2]])
  }
  fbm <- bigstatsr::as_FBM(x, backingfile = file.path(dir, "x"))
  expect_error(selective_lasso(fbm, y, solver = "glmnet", progress = FALSE), "`x` is file-backed")
})

test_that("the design's products on a mapped file, and on some of its columns, are those in memory", {
  skip_if_not_installed("bigstatsr")
  d <- file_backed_designs(local_backing_dir(), n = 30, p = 7)
  for (case in list(list(d$fbm, d$memory$doubles), list(d$code256, d$memory$genotypes))) {
    for (columns in list(seq_len(7), c(6, 2, 5))) {
      file <- dorvemat:::file_matrix(case[[1]])[, columns]
      x <- case[[2]][, columns, drop = FALSE]
      p <- length(columns)
      expect_equal(column_moments(file), column_moments(x), tolerance = 1e-14)
      center <- seq_len(p) / 3
      scale <- seq(2, 1, length.out = p)
      mapped <- new(DesignCpp, file, center, scale)
      memory <- new(DesignCpp, x, center, scale)
      v <- seq(-1, 1, length.out = p)
      u <- cos(seq_len(30))
      U <- cbind(u, sin(seq_len(30)))
      expect_equal(mapped$multiply(v), memory$multiply(v), tolerance = 1e-14)
      expect_equal(mapped$multiply_transpose(u), memory$multiply_transpose(u), tolerance = 1e-14)
      expect_equal(mapped$multiply_transpose_block(U), memory$multiply_transpose_block(U), tolerance = 1e-14)
      expect_equal(mapped$columns(c(0, p - 1)), memory$columns(c(0, p - 1)), tolerance = 1e-14)
      w <- 1 + u^2
      expect_equal(mapped$gram(w, 0.5)$multiply(v), memory$gram(w, 0.5)$multiply(v), tolerance = 1e-14)
      expect_equal(gram_product(mapped, cbind(v, rev(v)), w), gram_product(memory, cbind(v, rev(v)), w),
                   tolerance = 1e-14)
      expect_equal(lasso_cd(mapped, v, 0.1, weights = w)$beta, lasso_cd(memory, v, 0.1, weights = w)$beta,
                   tolerance = 1e-14)
    }
  }
})

# Reading a mapped page beyond the end of a truncated file raises SIGBUS,
# which would end R: every entry that reads the file must first find that it
# changed size and say so. Run in a separate process, so that a regression
# fails this test instead of ending the test run.
test_that("a design whose backing file is truncated afterwards refuses every read, and reads again once whole", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("callr")
  outcomes <- callr::r(function(dir) {
    library(dorvemat)
    set.seed(2)
    x <- matrix(stats::rnorm(4000 * 6), 4000, 6)
    fbm <- bigstatsr::as_FBM(x, backingfile = file.path(dir, "x"))
    path <- fbm$backingfile
    file <- dorvemat:::file_matrix(fbm)
    design <- new(DesignCpp, file, rep(0, 6), rep(1, 6))
    gram <- design$gram(1, 0)
    congruence <- dorvemat:::design_congruence(design, diag(4000), 0)
    v <- seq_len(6) / 6
    reads <- list(
      multiply = function() design$multiply(v),
      multiply_transpose = function() design$multiply_transpose(rep(1, 4000)),
      multiply_transpose_block = function() design$multiply_transpose_block(matrix(1, 4000, 2)),
      columns = function() design$columns(c(0, 5)),
      gram = function() design$gram(seq_len(4000) / 4000, 0),
      gram_multiply = function() gram$multiply(v),
      congruence_multiply = function() congruence$multiply(v),
      gram_product = function() dorvemat:::gram_product(design, cbind(v)),
      lasso_cd = function() dorvemat:::lasso_cd(design, v, 0.1),
      column_moments = function() column_moments(file),
      new_design = function() new(DesignCpp, file, rep(0, 6), rep(1, 6))
    )
    before <- lapply(reads, function(read) read())
    whole <- readBin(path, "raw", file.size(path))
    writeBin(whole[seq_len(8 * 4000)], path)
    truncated <- lapply(reads, function(read) tryCatch({
      read()
      "no error"
    }, error = conditionMessage))
    writeBin(whole, path)
    after <- lapply(reads, function(read) read())
    values <- setdiff(names(reads), c("gram", "new_design"))
    list(truncated = truncated, same = identical(before[values], after[values]),
         gram = all.equal(before$gram$to_dense(), after$gram$to_dense()))
  }, args = list(dir = local_backing_dir()))
  for (name in names(outcomes$truncated)) {
    expect_match(outcomes$truncated[[name]], "backing file .* (changed size|holds 32000 bytes, fewer than)",
                 label = name)
  }
  expect_true(outcomes$same)
  expect_true(isTRUE(outcomes$gram))
})

test_that("a file truncated before the fit is refused by its size, naming `x`", {
  skip_if_not_installed("bigstatsr")
  dir <- local_backing_dir()
  x <- matrix(stats::rnorm(200), 50, 4)
  y <- stats::rnorm(50)
  fbm <- bigstatsr::as_FBM(x, backingfile = file.path(dir, "short"))
  writeBin(readBin(fbm$backingfile, "raw", 1000), fbm$backingfile)
  expect_error(selective_lasso(fbm, y, progress = FALSE),
               "`x`: the backing file .* holds 1000 bytes, fewer than its matrix needs \\(1600\\)",
               class = "dorvemat_argument_error")
  expect_error(predict(selective_lasso(x, y, seed = 1, progress = FALSE), newx = fbm),
               "holds 1000 bytes, fewer than its matrix needs")
  # A description whose byte count is past what doubles count exactly (5e18
  # rows of 2 columns is 8e19 bytes, beyond 2^64) is refused before its size
  # is compared with the file's, whatever the file.
  described <- dorvemat:::new_file_matrix(fbm$backingfile, "double", 5e18, 2)
  for (read in list(function() new(DesignCpp, described, c(0, 0), c(1, 1)), function() column_moments(described))) {
    expect_error(read(), "x is not a valid file-backed matrix: its dimensions must be whole numbers")
  }
})
