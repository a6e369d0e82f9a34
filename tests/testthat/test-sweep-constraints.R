# Bad-input sweep of AffineConstraints (both factories and every method),
# AffineConstraintsContrast (every field, read and assigned, and
# get_interval) and TruncatedGaussian. The model has n = 20 coordinates and
# the selection event 30 rows, both longer than 16.

# A contrast: also the zero contrast and, for the singular Sigma of the
# fixture (rank n - 2, two duplicated columns of its factor), contrasts in its
# null space, which have no variance and are refused by name.
arg_contrast <- function(singular = FALSE) function(name) {
  zero_variance <- "v has no variance under Sigma"
  c(arg_vector()(name), list(
    zero = bad(quote(numeric(n)), zero_variance),
    tiny = bad(quote(rep(1e-300, n)))
  ), if (singular) list(
    null_space = bad(quote(replace(numeric(n), 1:2, c(1, -1))), zero_variance),
    null_space_scaled = bad(quote(replace(numeric(n), 1:2, c(1e8, -1e8))), zero_variance)
  ))
}

# A noise standard deviation: negative values describe no Gaussian.
arg_noise_sd <- function() function(name) {
  c(arg_number()(name), list(
    negative = bad(quote(-0.7), "noise_sd must be non-negative, got -0.7"),
    NaN_refused = bad(quote(NaN), "noise_sd must be non-negative, got NaN")
  ))
}

constraints_fixture <- quote({
  set.seed(2)
  n <- 20L
  B <- matrix(rnorm(n * n), n)
  Sigma <- crossprod(B) / n + diag(n)
  Q_noise <- diag(0.5, n) + 0.1
  # Columns 1 and 2 of the factor agree, so e1 - e2 is in Sigma's null space.
  B_singular <- B[, c(1, 1, 3:n)]
  Sigma_singular <- crossprod(B_singular) / n
  Q_op <- new(LinearOp, matrix(0, 0, n), numeric(0), rep(0.5, n))
  Z <- rnorm(n)
  Z_noisy <- Z + rnorm(n, sd = 0.7)
  scalar_noise <- 0.5
  ac <- new(AffineConstraints, Z, Z_noisy, Sigma, Q_noise, scalar_noise)
  vv <- cos(seq_len(n))
  con <- ac$compute_contrast(vv)
  theta_hat <- sum(vv * Z)
  variance <- drop(vv %*% Sigma %*% vv)
  score_cov <- drop(Sigma %*% vv)
  A <- matrix(rnorm(30 * n), 30)
  b <- drop(A %*% Z_noisy) + 1
  tval <- con$theta_hat
  value <- con$gamma
  number <- con$bar_s
  tg_args <- c(1, 2, 0.7, -1, 1.5, 3, 0.8)
  tg <- do.call(new, c(list(TruncatedGaussian), as.list(tg_args)))
  xw <- seq(-2, 2, length.out = 20)
  noise_sd <- 0.7
  lower <- -1
  upper <- 1.5
  slope <- 0.8

  fields <- c("gamma", "c", "bar_gamma", "bar_s", "n_o", "bar_n_o", "theta_hat", "bar_theta",
              "splitting_variance", "splitting_estimator", "naive_variance")
  stored <- lapply(setNames(fields, fields), function(f) con[[f]])

  dense <- function(M) if (is.matrix(M)) M else M$to_dense()
  # Q_noise⁻¹ Sigma v, or v / max(scalar_noise, 0.001) without Q_noise; all
  # NaN where R cannot solve (non-finite entries), which leaves only the
  # shape to compare.
  ref_solve <- function(v, Q = Q_noise, Sig = Sigma, noise = scalar_noise) {
    if (is.null(Q)) return(c(v) / max(noise, 0.001))
    tryCatch(drop(solve(dense(Q), dense(Sig) %*% c(v))), error = function(e) rep(NaN, length(v)))
  }
  # The record's parts add back up to Z_noisy, and gamma regresses Z on the
  # estimator; with non-finite input only the shapes are fixed.
  record_ok <- function(r, w, var_hat, theta = 0) {
    if (!inherits(r, "Rcpp_AffineConstraintsContrast")) return(FALSE)
    if (!all(is.finite(c(w, var_hat, theta)))) return(length(r$gamma) == n && length(r$bar_n_o) == n)
    agrees(r$gamma * r$theta_hat + r$n_o + r$bar_gamma * r$bar_theta + r$bar_n_o, Z_noisy) &&
      agrees(r$gamma, w / var_hat) && agrees(r$naive_variance, var_hat)
  }
  # The interval of bar_theta allowed by A z <= b, from the record's current
  # fields.
  ref_interval <- function(r, t, A, b) {
    A <- if (is.matrix(A)) A else A$to_dense()
    e <- drop(A %*% r$bar_gamma)
    s <- r$n_o + r$bar_n_o + r$gamma * t
    rr <- c(b) - drop(A %*% s)
    if (length(rr) < 1) return(c(-Inf, Inf))
    lower <- -Inf
    upper <- Inf
    for (i in seq_along(rr)) {
      if (isTRUE(e[i] > 1e-10)) upper <- min(upper, rr[i] / e[i], na.rm = TRUE)
      else if (isTRUE(e[i] < -1e-10)) lower <- max(lower, rr[i] / e[i], na.rm = TRUE)
      else if (isTRUE(rr[i] < -1e-10)) return(c(NaN, NaN))
    }
    if (lower > upper) c(NaN, NaN) else c(lower, upper)
  }
  # get_interval gives the reference interval, or a clear error when the
  # record's fields were assigned inconsistent lengths.
  interval_ok <- function(r) {
    got <- tryCatch(r$get_interval(tval, A, b), error = function(e) conditionMessage(e))
    want <- tryCatch(ref_interval(r, tval, A, b), error = function(e) NULL, warning = function(w) NULL)
    if (is.character(got)) grepl("has length", got) else agrees(got, want)
  }
  # Limits in reverse order are the empty event, of probability 0.
  ref_tg <- function(x, a = tg_args) {
    if (isTRUE(a[4] > a[5])) return(rep(0, length(x)))
    pnorm((a[5] - a[7] * x) / a[3]) - pnorm((a[4] - a[7] * x) / a[3])
  }
})

constraints_after <- quote(
  agrees(ac$solve_contrast(vv), ref_solve(vv)) &&
    record_ok(ac$compute_contrast(vv), drop(Sigma %*% vv), variance) &&
    agrees(tg$weight(xw), ref_tg(xw)) &&
    interval_ok(con)
)

constraints_entry <- function(name, call, args, arity, result, counts = integer(0)) {
  sweep_entry(name, constraints_fixture, call, args, arity, result, constraints_after, counts)
}

# Reading a field gives the stored value; assigning one stores the new value
# (converted to a vector or a number) and leaves the record answering.
field_entries <- function(field) {
  vector_field <- is.element(field, c("gamma", "c", "bar_gamma", "n_o", "bar_n_o"))
  read <- call("$", quote(con), as.name(field))
  arg <- if (vector_field) "value" else "number"
  assign <- call("<-", read, as.name(arg))
  list(
    constraints_entry(paste0("AffineConstraintsContrast$", field), read, list(con = arg_self()), "field",
                      bquote(identical(result, stored[[.(field)]]))),
    constraints_entry(paste0("AffineConstraintsContrast$", field, " <- "), assign,
                      setNames(list(if (vector_field) arg_vector() else arg_number()), arg), "field",
                      bquote(agrees(con[[.(field)]], c(.(as.name(arg)))))))
}

constraints_table <- c(list(
  constraints_entry(
    "new(AffineConstraints, Z, Z_noisy, Sigma, Q_noise, scalar_noise)",
    quote(new(AffineConstraints, Z, Z_noisy, Sigma, Q_noise, scalar_noise)),
    list(Z = arg_vector(), Z_noisy = arg_vector(), Sigma = arg_operator(), Q_noise = arg_operator(null_ok = TRUE),
         scalar_noise = arg_number()),
    "constructor",
    quote(inherits(result, "Rcpp_AffineConstraints") &&
            agrees(result$solve_contrast(vv), ref_solve(vv, Q_noise, Sigma, scalar_noise))),
    counts = 4L),
  constraints_entry(
    "new(AffineConstraints, Z, Z_noisy, Sigma, NULL) without scalar_noise",
    quote(new(AffineConstraints, Z, Z_noisy, Sigma, NULL)),
    list(Z = arg_vector(), Z_noisy = arg_vector(), Sigma = arg_operator()), "constructor",
    quote(inherits(result, "Rcpp_AffineConstraints") &&
            identical(tryCatch(result$solve_contrast(vv), error = conditionMessage),
                      "if Q_noise is None, scalar_noise must be > 0")),
    counts = 5L),
  constraints_entry(
    "AffineConstraints$solve_contrast", quote(ac$solve_contrast(vv)),
    list(ac = arg_self(), vv = arg_vector()), "method", quote(agrees(result, ref_solve(vv)))),
  constraints_entry(
    "AffineConstraints$compute_contrast", quote(ac$compute_contrast(vv)),
    list(ac = arg_self(), vv = arg_contrast()), "method",
    quote(record_ok(result, drop(Sigma %*% c(vv)), drop(c(vv) %*% Sigma %*% c(vv))))),
  constraints_entry(
    "AffineConstraints$compute_contrast with Sigma singular",
    quote(new(AffineConstraints, Z, Z_noisy, new(LinearOp, B_singular, rep(1 / n, n), numeric(n)), Q_op, NaN)$
            compute_contrast(vv)),
    list(vv = arg_contrast(singular = TRUE)), "method",
    quote(record_ok(result, drop(Sigma_singular %*% c(vv)), drop(c(vv) %*% Sigma_singular %*% c(vv))))),
  constraints_entry(
    "AffineConstraints$compute_covariance_contrast",
    quote(ac$compute_covariance_contrast(theta_hat, variance, score_cov)),
    list(ac = arg_self(), theta_hat = arg_number(), variance = arg_number(), score_cov = arg_vector()),
    "method",
    quote(record_ok(result, c(score_cov), variance, theta_hat) && isTRUE(all.equal(result$theta_hat, theta_hat)))),
  constraints_entry(
    "AffineConstraintsContrast$get_interval", quote(con$get_interval(tval, A, b)),
    list(con = arg_self(), tval = arg_number(), A = arg_operator(), b = arg_vector()), "method",
    quote(agrees(result, ref_interval(con, tval, A, b)))),
  constraints_entry(
    "new(TruncatedGaussian, ...)", quote(new(TruncatedGaussian, 1, 2, noise_sd, lower, upper, 3, slope)),
    list(noise_sd = arg_noise_sd(), lower = arg_number(), upper = arg_number(), slope = arg_number()),
    "constructor",
    quote(inherits(result, "Rcpp_TruncatedGaussian") &&
            agrees(result$weight(xw), ref_tg(xw, c(1, 2, noise_sd, lower, upper, 3, slope))))),
  constraints_entry(
    "TruncatedGaussian$weight", quote(tg$weight(xw)), list(tg = arg_self(), xw = arg_vector()), "method",
    quote(agrees(result, ref_tg(c(xw)))))
), unlist(lapply(c("gamma", "c", "bar_gamma", "bar_s", "n_o", "bar_n_o", "theta_hat", "bar_theta",
                   "splitting_variance", "splitting_estimator", "naive_variance"), field_entries),
          recursive = FALSE))

test_that("AffineConstraints, AffineConstraintsContrast and TruncatedGaussian answer bad input with an R error or an in-band result, never a crash or hang, and stay usable", {
  expect_sweep(constraints_table)
})
