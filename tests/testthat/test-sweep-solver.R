# Bad-input sweep of lasso_cd, dense and sparse designs. Arguments the
# binding checks must be refused with a message naming them; an in-band
# result must be the solution: a fixed point of the proximal-gradient map
# β ↦ clip(S(β − ∇/L, pen/L), lower, upper), which characterises the optimum
# of the l1 penalty within the box.

solver_sweep_fixture <- quote({
  set.seed(5)
  X <- matrix(rnorm(25 * 18), 25, 18)
  S <- Matrix::Matrix(X * (abs(X) > 0.6), sparse = TRUE)
  center <- colMeans(X)
  scale <- seq_len(18) / 4 + 0.5
  explicit <- function(x) sweep(sweep(as.matrix(x), 2, center), 2, scale, "/")
  Xd <- explicit(X)
  Sd <- explicit(S)
  z <- drop(crossprod(Xd, Xd[, 1:3] %*% c(2, -1, 1) + rnorm(25)))
  pen <- rep(0.5, 18)
  eps <- 0.1
  lower <- c(rep(-Inf, 9), rep(-0.5, 9))
  upper <- rep(Inf, 18)
  tol <- 1e-18
  max_passes <- 1000
  weights <- seq(0.5, 2, length.out = 25)
  start <- c(0.1, rep(0, 17))
  D <- new(DesignCpp, X, center, scale)
  DS <- new(DesignCpp, S, center, scale)
  solves <- function(result, Xd, z, pen, eps, lower, upper, weights = NULL) {
    beta <- result$beta
    pen <- rep_len(c(pen), 18)
    w <- if (is.null(weights)) rep(1, 25) else weights
    eps <- rep_len(c(eps), 18)
    L <- sum(w * Xd^2) + max(eps)
    g <- drop(crossprod(Xd, w * (Xd %*% beta))) + eps * beta - c(z)
    v <- beta - g / L
    step <- pmin(pmax(sign(v) * pmax(abs(v) - pen / L, 0), rep_len(c(lower), 18)), rep_len(c(upper), 18))
    is.double(beta) && length(beta) == 18 && max(abs(step - beta)) * L < 1e-7 * max(abs(z))
  }
})

solver_sweep_after <- quote(
  isTRUE(all.equal(D$columns(0:17), Xd)) && isTRUE(all.equal(DS$columns(0:17), Sd))
)

solver_entry <- function(name, call, args, result) {
  sweep_entry(name, solver_sweep_fixture, call, args, "function", result, solver_sweep_after, counts = 9L)
}

# z: a numeric vector of length p, finite.
arg_solver_scores <- function() function(name) {
  v <- as.name(name)
  wrong <- "z must be a numeric vector"
  length_error <- "z must have length design\\$cols\\(\\) = 18"
  c(sweep_wrong_types(wrong),
    list(
      short = bad(bquote(head(.(v), -1L)), length_error),
      long = bad(bquote(c(.(v), 1)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      as_matrix = bad(bquote(as.matrix(.(v)))),
      character_vector = bad(bquote(as.character(.(v))), wrong)
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, "z must not contain missing or infinite values")))
}

# pen: length 1 or p, finite, not negative.
arg_solver_penalty <- function() function(name) {
  v <- as.name(name)
  wrong <- "pen must be a numeric vector"
  length_error <- "pen must have length 1 or design\\$cols\\(\\) = 18"
  c(sweep_wrong_types(wrong),
    list(
      short = bad(bquote(head(.(v), -1L)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      single = bad(bquote(.(v)[2L])),
      zero = bad(quote(0)),
      negative_entry = bad(bquote(replace(.(v), 2L, -1)), "pen must be ≥ 0; entry 2"),
      as_matrix = bad(bquote(as.matrix(.(v))))
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, "pen must not contain missing or infinite values")))
}

# eps: one ridge for every coordinate or one per coordinate, finite, not
# negative.
arg_solver_ridge <- function() function(name) {
  v <- as.name(name)
  wrong <- "eps must be a numeric vector"
  length_error <- "eps must have length 1 or design\\$cols\\(\\) = 18"
  c(sweep_wrong_types(wrong),
    list(
      two_values = bad(bquote(c(.(v), .(v))), length_error),
      empty = bad(quote(numeric(0)), length_error),
      negative = bad(quote(-1), "eps must be ≥ 0; entry 1"),
      zero = bad(quote(0)),
      subnormal = bad(quote(1e-320)),
      extreme = bad(quote(1e300)),
      per_coordinate = bad(bquote(rep(.(v), 18) * seq_len(18))),
      negative_entry = bad(bquote(replace(rep(.(v), 18), 2L, -1)), "eps must be ≥ 0; entry 2")
    ),
    lapply(sweep_non_finite(v, scalar = TRUE), function(b) bad(b$expr, "eps must not contain missing or infinite values")))
}

# tol: a single finite number, not negative. A huge tol is a
# legitimate request for a rough answer, so tol is tried tiny instead.
arg_solver_number <- function(what, huge = TRUE) function(name) {
  v <- as.name(name)
  single <- paste(what, "must be a single number")
  c(sweep_wrong_types(single),
    list(
      two_values = bad(bquote(c(.(v), .(v))), single),
      empty = bad(quote(numeric(0)), single),
      negative = bad(quote(-1), paste(what, "must be ≥ 0")),
      zero = bad(quote(0)),
      subnormal = bad(quote(1e-320)),
      extreme = if (huge) bad(quote(1e300)) else bad(quote(1e-30))
    ),
    lapply(sweep_non_finite(v, scalar = TRUE), function(b) bad(b$expr, paste(what, "must not be missing or infinite"))))
}

# lower or upper: length 1 or p, infinite entries allowed, of one sign.
arg_solver_bound <- function(what, sign) function(name) {
  v <- as.name(name)
  wrong <- paste(what, "must be a numeric vector")
  length_error <- paste(what, "must have length 1 or design\\$cols\\(\\) = 18")
  wrong_sign <- paste(what, "must be", if (sign < 0) "≤ 0" else "≥ 0")
  c(sweep_wrong_types(wrong),
    list(
      short = bad(bquote(head(.(v), -1L)), length_error),
      long = bad(bquote(c(.(v), 1)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      single = bad(bquote(.(v)[1L])),
      zero = bad(quote(0)),
      wrong_sign = bad(bquote(replace(.(v), 2L, .(-sign))), paste0(wrong_sign, "; entry 2")),
      NA_value = bad(bquote(replace(.(v), 2L, NA)), paste(what, "must not contain missing values")),
      NaN_value = bad(bquote(replace(.(v), 2L, NaN)), paste(what, "must not contain missing values")),
      character_vector = bad(bquote(as.character(.(v))), wrong)
    ))
}

# weights: NULL (unit weights) or one non-negative finite number per row.
arg_solver_weights <- function() function(name) {
  v <- as.name(name)
  wrong <- "weights must be a numeric vector"
  length_error <- "weights must have length design\\$rows\\(\\) = 25"
  c(sweep_wrong_types(wrong)[-1],
    list(
      NULL_value = bad(quote(NULL)),
      short = bad(bquote(head(.(v), -1L)), length_error),
      empty = bad(quote(numeric(0)), length_error),
      zero = bad(quote(numeric(25))),
      negative_entry = bad(bquote(replace(.(v), 2L, -1)), "weights must be ≥ 0")
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, "weights must not contain missing or infinite values")))
}

# start: NULL (β = 0) or a finite point of the box, one value per column.
arg_solver_start <- function() function(name) {
  v <- as.name(name)
  wrong <- "start must be a numeric vector"
  length_error <- "start must have length design\\$cols\\(\\) = 18"
  c(sweep_wrong_types(wrong)[-1],
    list(
      NULL_value = bad(quote(NULL)),
      short = bad(bquote(head(.(v), -1L)), length_error),
      outside_box = bad(bquote(replace(.(v), 10L, -1)), "start must lie within lower and upper")
    ),
    lapply(sweep_non_finite(v), function(b) bad(b$expr, "start must not contain missing or infinite values")))
}

arg_solver_passes <- function() function(name) {
  whole <- "max_passes must be a whole number between 1 and 1e15"
  c(arg_solver_number("max_passes")(name)[c("NULL_value", "list", "character", "func", "environment",
                                            "two_values", "empty", "NA_value", "Inf_value")],
    list(
      zero = bad(quote(0), whole),
      minus_one = bad(quote(-1L), whole),
      fraction = bad(quote(2.5), whole),
      huge = bad(quote(1e300), whole),
      one = bad(quote(1), "did not converge within max_passes = 1"),
      integer_max = bad(quote(.Machine$integer.max))
    ))
}

solver_table <- list(
  solver_entry("lasso_cd", quote(dorvemat:::lasso_cd(D, z, pen, eps, lower, upper, tol, max_passes, weights,
                                                      start)),
               list(D = arg_handle("DesignCpp"), z = arg_solver_scores(),
                    pen = arg_solver_penalty(), eps = arg_solver_ridge(),
                    lower = arg_solver_bound("lower", -1), upper = arg_solver_bound("upper", 1),
                    tol = arg_solver_number("tol", huge = FALSE), max_passes = arg_solver_passes(),
                    weights = arg_solver_weights(), start = arg_solver_start()),
               quote(solves(result, Xd, z, pen, eps, lower, upper, weights))),
  solver_entry("lasso_cd, sparse", quote(dorvemat:::lasso_cd(DS, z, pen, eps, lower, upper, tol, max_passes,
                                                              weights, start)),
               list(DS = arg_self()), quote(solves(result, Sd, z, pen, eps, lower, upper, weights)))
)

test_that("lasso_cd answers bad input with an error naming the argument or the solution, never a crash, and leaves the designs usable", {
  expect_sweep(solver_table)
})
