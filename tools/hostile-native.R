# Hostile inputs against the native entries and the argument checks around
# them: every argument at its extremes (NaN, Inf, zero length, huge sizes,
# the wrong type), file-backed designs changed under a handle, and the fit's
# own arguments whose extremes reach the native code (alpha, weights,
# screening). Each case runs in a fresh R process under a time limit, so
# that a crash or a hang is recorded as such instead of ending the sweep.
#
# A case passes when its outcome is what it expects: a value that agrees
# with its reference (a closed form, base R, or the same computation in
# memory), or an error whose message names the argument at fault.
#
#   Rscript tools/hostile-native.R [output.csv]
#
# with the package installed where R_LIBS points. Prints one line per case
# and a closing count; exits with status 1 when any case fails.

library(callr)

args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args)) args[1] else NULL
time_limit <- 60

# A case: the code to run (with `dorvemat` attached and `dir` a scratch
# directory), and either `error`, a pattern the error message must match, or
# `check`, code that must be TRUE of the value (`result`).
case <- function(name, code, error = NULL, check = NULL) {
  list(name = name, code = code, error = error, check = check)
}

none <- "list(alpha = numeric(0), beta = numeric(0))"
law <- function(estimate = "1", sd = "1", bar_s = "1", lines = NULL) {
  if (is.null(lines)) lines <- sprintf("list(upper = list(alpha = 2, beta = 0.5), lower = %s, flat = %s)", none, none)
  sprintf("list(estimate = %s, sd = %s, bar_s = %s, lines = %s)", estimate, sd, bar_s, lines)
}
laws_call <- function(laws, level = "0.9", width = "10", n_grid = "1000") {
  sprintf("dorvemat:::selective_laws(%s, %s, %s, %s)", laws, level, width, n_grid)
}
one_law <- function(...) laws_call(sprintf("list(%s)", law(...)))

cases <- list(
  # The selective laws.
  case("laws: a reference law", one_law(),
       check = "all(is.finite(result)) && result[1, 'lower'] < 1 && result[1, 'upper'] > 1"),
  case("laws: none", laws_call("list()"), check = "identical(dim(result), c(0L, 6L))"),
  case("laws: not a list", laws_call("1:3"), error = "laws must be a list"),
  case("laws: element not a list", laws_call("list(1)"), error = "laws\\[\\[1\\]\\] must be a named list"),
  case("laws: estimate NaN", one_law(estimate = "NaN"), error = "estimate must be finite"),
  case("laws: estimate Inf", one_law(estimate = "Inf"), error = "estimate must be finite"),
  case("laws: estimate 1e100", one_law(estimate = "1e100"), check = "all(is.finite(result)) && result[1, 'pvalue'] == 0"),
  # Doubles cannot place grid points one sd apart around 1e308: no law.
  case("laws: estimate 1e308", one_law(estimate = "1e308"), check = "all(is.nan(result))"),
  case("laws: estimate a string", one_law(estimate = "'a'"), error = "estimate must be numeric"),
  case("laws: estimate of length 2", one_law(estimate = "1:2"), error = "estimate must be a single number"),
  case("laws: sd 0", one_law(sd = "0"), error = "sd must be positive and finite"),
  case("laws: sd -1", one_law(sd = "-1"), error = "sd must be positive and finite"),
  case("laws: sd Inf", one_law(sd = "Inf"), error = "sd must be positive and finite"),
  case("laws: sd 1e-300", one_law(estimate = "1e-300", sd = "1e-300", bar_s = "1e-300"),
       check = "all(is.finite(result[, 1:3]))"),
  case("laws: bar_s NaN", one_law(bar_s = "NaN"), error = "bar_s must be positive and finite"),
  case("laws: lines missing", laws_call("list(list(estimate = 1, sd = 1, bar_s = 1))"), error = "has no element 'lines'"),
  case("laws: lines of unequal lengths",
       one_law(lines = sprintf("list(upper = list(alpha = 1:2, beta = 1), lower = %s, flat = %s)", none, none)),
       error = "differ in length"),
  case("laws: NaN lines are no lines",
       one_law(lines = sprintf("list(upper = list(alpha = NaN, beta = 1), lower = %s, flat = %s)", none, none)),
       check = "abs(result[1, 'pvalue'] - 2 * pnorm(-1)) < 1e-3"),
  case("laws: Inf offsets are no bound",
       one_law(lines = sprintf("list(upper = list(alpha = Inf, beta = 1), lower = list(alpha = -Inf, beta = 1), flat = %s)", none)),
       check = "abs(result[1, 'pvalue'] - 2 * pnorm(-1)) < 1e-3"),
  case("laws: empty event (upper below lower everywhere)",
       one_law(lines = sprintf("list(upper = list(alpha = -5, beta = 0), lower = list(alpha = 5, beta = 0), flat = %s)", none)),
       check = "all(is.nan(result))"),
  case("laws: empty event (a flat row violated everywhere)",
       one_law(lines = sprintf("list(upper = %s, lower = %s, flat = list(alpha = -1, beta = 0))", none, none)),
       check = "all(is.nan(result))"),
  case("laws: 1e5 lines", one_law(lines = sprintf(
    "list(upper = list(alpha = 2 + runif(1e5), beta = rep(0.5, 1e5)), lower = %s, flat = %s)", none, none)),
    check = "all(is.finite(result))"),
  case("laws: level 0", laws_call(sprintf("list(%s)", law()), level = "0"), error = "level must lie strictly between 0 and 1"),
  case("laws: level NaN", laws_call(sprintf("list(%s)", law()), level = "NaN"), error = "level must lie strictly between 0 and 1"),
  case("laws: width 0", laws_call(sprintf("list(%s)", law()), width = "0"), error = "width must be positive"),
  case("laws: width Inf", laws_call(sprintf("list(%s)", law()), width = "Inf"), error = "width must be positive"),
  case("laws: width 1e300", laws_call(sprintf("list(%s)", law()), width = "1e300"), error = "width must be positive and at most"),
  case("laws: n_grid 1e8", laws_call(sprintf("list(%s)", law()), n_grid = "1e8"), error = "n_grid must be a whole number"),
  case("laws: n_grid integer.max", laws_call(sprintf("list(%s)", law()), n_grid = ".Machine$integer.max"),
       error = "n_grid must be a whole number from 2 to 1000000, not 2147483647"),
  case("laws: n_grid 1e300", laws_call(sprintf("list(%s)", law()), n_grid = "1e300"), error = "n_grid must be a whole number"),
  case("laws: n_grid NA", laws_call(sprintf("list(%s)", law()), n_grid = "NA"), error = "n_grid must"),
  case("laws: n_grid -5", laws_call(sprintf("list(%s)", law()), n_grid = "-5"), error = "n_grid must be a whole number"),
  case("laws: n_grid 1e6 with a far estimate",
       laws_call(sprintf("list(%s)", law(estimate = "1e4")), n_grid = "1e6"),
       check = "result[1, 'pvalue'] < 1e-10 && is.finite(result[1, 'lower'])"),

  # The selection weight at single values of the estimate.
  case("log probability: t NaN",
       sprintf("dorvemat:::selection_log_probability(list(upper = list(alpha = 2, beta = 0.5), lower = %s, flat = %s), 1, NaN)", none, none),
       check = "is.nan(result)"),
  case("log probability: t ±Inf",
       sprintf("dorvemat:::selection_log_probability(list(upper = list(alpha = 2, beta = 0.5), lower = %s, flat = %s), 1, c(-Inf, Inf))", none, none),
       check = "identical(result, c(0, -Inf))"),
  case("log probability: no t",
       sprintf("dorvemat:::selection_log_probability(list(upper = %s, lower = %s, flat = %s), 1, numeric(0))", none, none, none),
       check = "identical(result, numeric(0))"),
  case("log probability: bar_s Inf",
       sprintf("dorvemat:::selection_log_probability(list(upper = %s, lower = %s, flat = %s), Inf, 0)", none, none, none),
       error = "bar_s must be positive and finite"),
  case("log probability: t a string",
       sprintf("dorvemat:::selection_log_probability(list(upper = %s, lower = %s, flat = %s), 1, 'a')", none, none, none),
       error = "Not compatible|t"),

  # Event lines and target events.
  case("event lines: gamma of the wrong length",
       "dorvemat:::contrast_event_lines(diag(3), rep(1, 3), rep(0, 3), rep(1, 2), 0, 1)", error = "A is 3 x 3 but b has length 3 and gamma 2"),
  case("event lines: A_z_noisy short",
       "dorvemat:::contrast_event_lines(diag(3), rep(1, 3), rep(0, 2), rep(1, 3), 0, 1)", error = "b .*A_z_noisy"),
  case("event lines: ratio 0", "dorvemat:::contrast_event_lines(diag(3), rep(1, 3), rep(0, 3), rep(1, 3), 0, 0)",
       error = "ratio must be positive"),
  case("event lines: NaN gamma", "dorvemat:::contrast_event_lines(diag(3), rep(1, 3), rep(0, 3), c(NaN, 1, 1), 0, 1)",
       check = "is.list(result)"),
  case("target events: etas of the wrong height",
       "m <- new(AffineConstraints, rnorm(4), rnorm(4), diag(4), NULL, 1); dorvemat:::target_events(m, diag(3), diag(4), rep(1, 4), rep(0, 4))",
       error = "etas has 3 rows but Z has length 4"),
  case("target events: not a model", "dorvemat:::target_events(1, diag(3), diag(3), rep(1, 3), rep(0, 3))",
       error = "expected an object of class Rcpp_AffineConstraints"),
  case("target events: no targets",
       "m <- new(AffineConstraints, rnorm(4), rnorm(4), diag(4), NULL, 1); dorvemat:::target_events(m, matrix(0, 4, 0), diag(4), rep(1, 4), rep(0, 4))",
       check = "length(result$targets) == 0"),

  # Designs and the products over them.
  case("design: x with no rows", "new(DesignCpp, matrix(0, 0, 2), c(0, 0), c(1, 1))", error = "x must have at least one row"),
  case("design: x a list", "new(DesignCpp, list(1), 0, 1)", error = "x must be a numeric matrix or a dgCMatrix"),
  case("design: scale 0", "new(DesignCpp, diag(2), c(0, 0), c(1, 0))", error = "scale must be positive"),
  case("design: center NaN", "new(DesignCpp, diag(2), c(0, NaN), c(1, 1))", error = "center must not contain missing"),
  case("design: x with Inf", "new(DesignCpp, matrix(c(1, Inf, 2, 3), 2), c(0, 0), c(1, 1))", error = "x must not contain missing or infinite"),
  case("design: columns beyond p", "new(DesignCpp, diag(2), c(0, 0), c(1, 1))$columns(2)", error = "idx must hold 0-based column positions"),
  case("design: columns at 2^31", "new(DesignCpp, diag(2), c(0, 0), c(1, 1))$columns(2^31)", error = "idx must hold"),
  case("design: block of the wrong height", "new(DesignCpp, diag(2), c(0, 0), c(1, 1))$multiply_transpose_block(matrix(1, 3, 2))",
       error = "U must have nrow\\(x\\) = 2 rows"),
  case("design: block with no columns", "new(DesignCpp, diag(2), c(0, 0), c(1, 1))$multiply_transpose_block(matrix(1, 2, 0))",
       check = "identical(dim(result), c(2L, 0L))"),
  case("design: gram weights NaN", "new(DesignCpp, diag(2), c(0, 0), c(1, 1))$gram(c(1, NaN), 0)", error = "w must not contain missing"),
  case("gram_product: Q a list", "dorvemat:::gram_product(new(DesignCpp, diag(2), c(0, 0), c(1, 1)), list(1))", error = "Q must be a numeric matrix"),
  case("gram_product: Q of the wrong height", "dorvemat:::gram_product(new(DesignCpp, diag(2), c(0, 0), c(1, 1)), matrix(1, 3, 1))",
       error = "Q must have length design\\$cols\\(\\)"),
  case("congruence: V of the wrong size", "dorvemat:::design_congruence(new(DesignCpp, diag(2), c(0, 0), c(1, 1)), diag(3), 0)",
       error = "V must have length design\\$rows\\(\\)"),
  case("congruence: not a design", "dorvemat:::design_congruence(diag(2), diag(2), 0)", error = "expected an object of class Rcpp_DesignCpp"),
  case("lasso_cd: max_passes Inf", "dorvemat:::lasso_cd(new(DesignCpp, diag(2), c(0, 0), c(1, 1)), c(1, 1), 0.1, max_passes = Inf)",
       error = "max_passes must not be missing or infinite"),
  case("lasso_cd: pen NaN", "dorvemat:::lasso_cd(new(DesignCpp, diag(2), c(0, 0), c(1, 1)), c(1, 1), NaN)", error = "pen must not contain missing"),
  case("column moments: one row", "column_moments(matrix(1:3, 1))", check = "identical(result$sd, c(0, 0, 0))"),

  # File-backed matrices: descriptions that lie, and files changed under a handle.
  case("file: rows beyond the file",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$file_rows <- 1e6; new(DesignCpp, d, c(0, 0), c(1, 1))",
       error = "holds 160 bytes, fewer than its matrix needs"),
  case("file: rows 1e30",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$file_rows <- 1e30; new(DesignCpp, d, c(0, 0), c(1, 1))",
       error = "x is not a valid file-backed matrix: its dimensions"),
  case("file: rows 5e18, past 2^64 bytes",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$file_rows <- 5e18; new(DesignCpp, d, c(0, 0), c(1, 1))",
       error = "x is not a valid file-backed matrix: its dimensions"),
  case("file: rows 2.5",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$file_rows <- 2.5; column_moments(d)",
       error = "x is not a valid file-backed matrix: its dimensions"),
  case("file: columns NaN",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$file_cols <- NaN; column_moments(d)",
       error = "x is not a valid file-backed matrix"),
  case("file: column 0",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$columns <- 0; new(DesignCpp, d, 0, 1)",
       error = "column 1 is not one of the file's"),
  case("file: offset not aligned",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$offset <- 3; new(DesignCpp, d, c(0, 0), c(1, 1))",
       error = "offset is not a multiple"),
  case("file: path missing",
       "x <- bigstatsr::as_FBM(matrix(1, 10, 2), backingfile = file.path(dir, 'a')); d <- dorvemat:::file_matrix(x); d$path <- file.path(dir, 'none'); new(DesignCpp, d, c(0, 0), c(1, 1))",
       error = "cannot open the backing file"),
  case("file: truncated under a handle, then a product",
       "x <- bigstatsr::as_FBM(matrix(rnorm(8e4), 1e4, 8), backingfile = file.path(dir, 'b')); D <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8)); writeBin(raw(0), x$backingfile); D$multiply(rep(1, 8))",
       error = "changed size"),
  case("file: truncated under a Gram operator, then a product",
       "x <- bigstatsr::as_FBM(matrix(rnorm(8e4), 1e4, 8), backingfile = file.path(dir, 'b')); G <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8))$gram(1, 0); invisible(gc()); writeBin(raw(0), x$backingfile); G$multiply(rep(1, 8))",
       error = "changed size"),
  case("file: truncated under a handle, then the solver",
       "x <- bigstatsr::as_FBM(matrix(rnorm(8e4), 1e4, 8), backingfile = file.path(dir, 'b')); D <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8)); writeBin(raw(0), x$backingfile); dorvemat:::lasso_cd(D, rep(1, 8), 0.1)",
       error = "changed size"),
  case("file: truncated under a model, then a contrast",
       "x <- bigstatsr::as_FBM(matrix(rnorm(8e4), 1e4, 8), backingfile = file.path(dir, 'b')); G <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8))$gram(1, 0); m <- new(AffineConstraints, rnorm(8), rnorm(8), G, NULL, 1); writeBin(raw(0), x$backingfile); m$compute_contrast(c(1, rep(0, 7)))",
       error = "changed size"),
  case("file: removed under a handle, which still reads the mapped file",
       "m <- matrix(rnorm(8e4), 1e4, 8); x <- bigstatsr::as_FBM(m, backingfile = file.path(dir, 'c')); D <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8)); unlink(x$backingfile); D$multiply(rep(1, 8))",
       check = "isTRUE(all.equal(result, rowSums(m)))"),
  case("file: replaced under a handle, which still reads the mapped file",
       "m <- matrix(rnorm(8e4), 1e4, 8); x <- bigstatsr::as_FBM(m, backingfile = file.path(dir, 'd')); D <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8)); writeBin(raw(10), file.path(dir, 'e')); file.rename(file.path(dir, 'e'), x$backingfile); D$multiply(rep(1, 8))",
       check = "isTRUE(all.equal(result, rowSums(m)))"),
  case("file: grown under a handle",
       "m <- matrix(rnorm(8e4), 1e4, 8); x <- bigstatsr::as_FBM(m, backingfile = file.path(dir, 'f')); D <- new(DesignCpp, dorvemat:::file_matrix(x), rep(0, 8), rep(1, 8)); con <- file(x$backingfile, 'ab'); writeBin(rnorm(100), con); close(con); D$multiply(rep(1, 8))",
       check = "isTRUE(all.equal(result, rowSums(m)))"),
  case("file: truncated before the fit",
       "x <- bigstatsr::as_FBM(matrix(rnorm(500), 50, 10), backingfile = file.path(dir, 'g')); writeBin(raw(1000), x$backingfile); selective_lasso(x, rnorm(50), progress = FALSE)",
       error = "`x`: the backing file .* holds 1000 bytes, fewer than its matrix needs \\(4000\\)"),

  # Screening.
  case("screening: top_k 2000 of 3000, exact",
       "selective_lasso(matrix(rnorm(1e5 * 3), 100), rnorm(100), screen = list(top_k = 2000, conditioning = 'exact'), progress = FALSE)",
       error = "`screen\\$top_k` = 2000 with `conditioning = \"exact\"`.*first_dropped"),
  case("screening: top_k 1e9", "set.seed(1); x <- matrix(rnorm(2000), 100); selective_lasso(x, x[, 1] + rnorm(100), screen = list(top_k = 1e9), seed = 1, progress = FALSE)",
       check = "inherits(result, 'selective_lasso')"),
  case("screening (native): top_k beyond int",
       "set.seed(1); X <- matrix(rnorm(200), 20); f <- dorvemat:::lasso_post_selection_constraints(c(1, rep(0, 9)), rnorm(10), crossprod(X), rep(1, 10), numeric(0), numeric(0)); co <- selection_coordinates_cpp(f$score, rnorm(10), c(1, rep(0, 9)), rnorm(10), numeric(0)); screened_selection_cpp(f$A, f$b, co, rnorm(10), rnorm(10), NA, 2^31, 'exact')",
       error = "top_k|integer|Expecting"),

  # The public low-level entries at their extremes (their own sweeps are in
  # tests/testthat/test-sweep-*.R; here each runs in a process of its own).
  case("weighted family: n_grid integer.max",
       "new(WeightedGaussianFamily, 0, 1, list(function(x) rep(1, length(x))), 10, .Machine$integer.max)",
       error = "n_grid must be at most 10000000"),
  case("weighted family: a weight function of the wrong length",
       "new(WeightedGaussianFamily, 0, 1, list(function(x) 1), 10, 100)$pvalue(0, 'twosided', NA)",
       error = "weight function 1 returned 1 values for a grid of 100 points"),
  case("weighted family: a weight function that fails",
       "new(WeightedGaussianFamily, 0, 1, list(function(x) stop('from the weight')), 10, 100)$pvalue(0, 'twosided', NA)",
       error = "from the weight"),
  case("weighted family: NaN weights",
       "new(WeightedGaussianFamily, 0, 1, list(function(x) rep(NaN, length(x))), 10, 100)$pvalue(0, 'twosided', NA)",
       check = "is.nan(result)"),
  case("operator: a vector of the wrong length", "new(LinearOp, diag(2))$multiply(1:3)",
       error = "expected a vector of length 2, got length 3"),
  case("operator: empty", "new(LinearOp, matrix(0, 0, 0))$multiply(numeric(0))", check = "identical(result, numeric(0))"),
  case("model: Sigma of the wrong size", "new(AffineConstraints, rnorm(3), rnorm(3), diag(2), NULL, 1)$compute_contrast(rnorm(3))",
       error = "Sigma is 2 x 2 but Z has length 3"),
  case("constraints: Q not square",
       "lasso_post_selection_constraints(c(1, 0), c(1, 1), matrix(1, 2, 3), c(1, 1), numeric(0), numeric(0))",
       error = "Q must be square, not 2 x 3"),

  # The fit's arguments whose extremes reach the native code.
  case("alpha 1e-320", "selective_lasso(matrix(rnorm(200), 20), rnorm(20), alpha = 1e-320, progress = FALSE)", error = "`alpha` must be at least"),
  case("alpha 1e-8", "set.seed(1); x <- matrix(rnorm(200), 20); selective_lasso(x, x[, 1] + rnorm(20), alpha = 1e-8, seed = 1, progress = FALSE)",
       check = "inherits(result, 'selective_lasso')"),
  case("alpha NaN", "selective_lasso(matrix(rnorm(200), 20), rnorm(20), alpha = NaN, progress = FALSE)", error = "`alpha` must be"),
  case("weights: one of 1e100", "set.seed(1); x <- matrix(rnorm(200), 20); selective_lasso(x, x[, 1] + rnorm(20), weights = c(1e100, rep(1, 19)), progress = FALSE)",
       error = "`weights` puts all the weight on one row"),
  case("weights: one of 1e12, as lm() fits it",
       "set.seed(1); x <- matrix(rnorm(200), 20); y <- x[, 1] + rnorm(20); w <- c(1e12, rep(1, 19)); f <- selective_lasso(x, y, weights = w, seed = 1, progress = FALSE); list(f = f, ref = lm.wfit(cbind(1, x[, match(f$selected, paste0('X', 1:10)), drop = FALSE]), y, w)$coefficients[-1])",
       check = "isTRUE(all.equal(unname(coef(result$f)), unname(result$ref), tolerance = 1e-6))"),
  case("weights: all 1e-300", "set.seed(1); x <- matrix(rnorm(200), 20); y <- x[, 1] + rnorm(20); list(a = selective_lasso(x, y, weights = rep(1e-300, 20), seed = 1, progress = FALSE), b = selective_lasso(x, y, seed = 1, progress = FALSE))",
       check = "isTRUE(all.equal(coef(result$a), coef(result$b)))"),
  case("weights: all 2, the fit with weights 1 (sigma estimated)",
       "set.seed(1); x <- matrix(rnorm(200), 20); y <- x[, 1] + rnorm(20); list(a = selective_lasso(x, y, weights = rep(2, 20), seed = 1, progress = FALSE), b = selective_lasso(x, y, seed = 1, progress = FALSE))",
       check = "identical(result$a$selected, result$b$selected) && isTRUE(all.equal(result$a$table$pvalue, result$b$table$pvalue))"),
  case("weights: all 1e300", "set.seed(1); x <- matrix(rnorm(200), 20); y <- x[, 1] + rnorm(20); list(a = selective_lasso(x, y, weights = rep(1e300, 20), seed = 1, progress = FALSE), b = selective_lasso(x, y, seed = 1, progress = FALSE))",
       check = "isTRUE(all.equal(coef(result$a), coef(result$b)))"),
  case("n_grid 1e7 in the fit", "selective_lasso(matrix(rnorm(200), 20), rnorm(20), n_grid = 1e7, progress = FALSE)", error = "`n_grid` must be")
)

run_case <- function(cs) {
  dir <- tempfile("hostile-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  started <- Sys.time()
  outcome <- tryCatch(
    callr::r(function(code, check, dir) {
      suppressPackageStartupMessages(library(dorvemat))
      env <- new.env()
      env$dir <- dir
      value <- tryCatch(list(result = suppressMessages(eval(parse(text = code), env))),
                        error = function(e) list(error = conditionMessage(e)))
      if (!is.null(value$error)) return(list(kind = "error", message = value$error))
      env$result <- value$result
      agrees <- if (is.null(check)) NA else isTRUE(tryCatch(eval(parse(text = check), env), error = function(e) FALSE))
      list(kind = "value", agrees = agrees)
    }, args = list(code = cs$code, check = cs$check, dir = dir), timeout = time_limit),
    error = function(e) {
      if (inherits(e, "callr_timeout_error")) list(kind = "hang") else list(kind = "crash", message = conditionMessage(e))
    })
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  verdict <- switch(outcome$kind,
    hang = "HANG",
    crash = "CRASH",
    error = if (!is.null(cs$error) && grepl(cs$error, outcome$message)) "refused by name" else "WRONG ERROR",
    value = if (!is.null(cs$check) && isTRUE(outcome$agrees)) "agrees" else "WRONG VALUE")
  data.frame(case = cs$name, verdict = verdict, seconds = round(seconds, 1),
             message = if (is.null(outcome$message)) "" else substr(gsub("\n", " ", outcome$message), 1, 160))
}

rows <- lapply(cases, function(cs) {
  row <- run_case(cs)
  cat(sprintf("%-62s %-16s %6.1fs  %s\n", row$case, row$verdict, row$seconds, row$message))
  row
})
table <- do.call(rbind, rows)
if (!is.null(output)) utils::write.csv(table, output, row.names = FALSE)
passed <- table$verdict %in% c("agrees", "refused by name")
cat(sprintf("%d passed, %d failed\n", sum(passed), sum(!passed)))
if (!all(passed)) quit(status = 1)
