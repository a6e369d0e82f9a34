# Bad-input sweep of the lasso entries: the three module functions, every
# SelectionCoordinatesCpp method and every ScreenedSelectionCpp method. The
# fixture has p = 40 variables, 18 of them active, so that the vectors over
# the active set, the inactive set and all variables are each longer than 16.

lasso_fixture <- quote({
  set.seed(1)
  p <- 40L
  X <- matrix(rnorm(80 * p), 80)
  Q <- crossprod(X) / 80 + diag(0.1, p)
  beta_hat <- c(seq(0.5, 2, length.out = 18) * rep(c(1, -1), 9), rep(0, 22))
  G <- -drop(Q %*% beta_hat)
  D_diag <- rep(1, p)
  L <- rep(-10, p)
  U <- rep(10, p)
  tol <- 1e-6
  Z_noisy <- rnorm(p)
  G_hat <- rnorm(p)
  Q_diag <- diag(Q)
  lp <- lasso_post_selection_constraints(beta_hat, G, Q, D_diag, L, U, tol)
  score <- lp$score
  coords <- selection_coordinates_cpp(score, Z_noisy, beta_hat, G_hat, Q_diag)
  A_lasso <- lp$A
  b_lasso <- lp$b
  threshold <- NA_real_
  top_k <- 3L
  conditioning <- "first_dropped"
  scr <- screened_selection_cpp(A_lasso, b_lasso, coords, G_hat, Z_noisy, threshold, top_k, conditioning)

  # References computed in R from the dense matrices.
  E1 <- 1:18
  Ec1 <- 19:40
  W <- solve(Q[E1, E1])
  # The inactive score S z = z_Ec − Q_{Ec,E} W z_E.
  S <- cbind(-Q[Ec1, E1] %*% W, diag(22))
  A_dense <- lp$A$to_dense()
  scr_dense <- scr$A()$to_dense()
  scr_b <- scr$b()
  a_E <- seq(-1, 1, length.out = 18)
  a_Ec <- cos(seq_len(22))
  basis <- "lasso"
  j <- 25L
  J <- c(18L, 30L, 25L, 39L, 20L, 21L, 22L, 23L, 24L, 26L, 27L, 28L, 29L, 31L, 32L, 33L, 34L, 35L)
  v <- sin(seq_len(p))
  coef_offset <- beta_hat[E1] - drop(W %*% Z_noisy[E1])
  score_offset <- -G_hat[Ec1] - drop(S %*% Z_noisy)
  schur <- function(J) vapply(J + 1, function(k) Q[k, k] - drop(Q[k, E1] %*% W %*% Q[E1, k]), 0)

  ref_contrast <- function(a_E, a_Ec) {
    eta <- numeric(p)
    if (length(a_Ec) > 0) eta <- eta + drop(crossprod(S, c(a_Ec)))
    if (length(a_E) > 0) eta[E1] <- eta[E1] + drop(crossprod(W, c(a_E)))
    eta
  }
  ref_estimand <- function(a_E, a_Ec, basis, scale = 1) {
    offset <- if (basis == "lasso") sum(coef_offset * a_E) + sum(score_offset * a_Ec) else 0
    structure(list(eta = ref_contrast(a_E, a_Ec) / scale, offset = offset / scale), class = "ContrastEstimand")
  }
  unit_Ec <- function(j) replace(numeric(22), match(j, 18:39), 1)
  agrees_estimand <- function(result, expected) {
    inherits(result, "ContrastEstimand") && identical(names(result), c("eta", "offset")) &&
      agrees(result$eta, expected$eta) && agrees(result$offset, expected$offset)
  }
  # The eight elements of the constraint list with consistent shapes.
  constraint_list_ok <- function(r, p) {
    m <- length(r$E)
    identical(names(r), c("A", "score", "b", "E", "E_c", "s_E", "v_Ec", "W")) &&
      inherits(r$A, "Rcpp_LinearOp") && inherits(r$score, "Rcpp_LinearOp") &&
      r$A$cols() == p && r$A$rows() == length(r$b) && r$score$rows() == length(r$E_c) &&
      is.integer(r$E) && is.integer(r$E_c) && m + length(r$E_c) == p &&
      length(r$s_E) == m && length(r$v_Ec) == p - m && identical(dim(r$W), c(m, m))
  }
})

lasso_after <- quote(
  agrees(lp$A$multiply(v), drop(A_dense %*% v)) &&
    agrees(score$to_dense(), S) &&
    agrees(coords$refit_coef(v), drop(W %*% v[E1])) &&
    agrees(coords$inactive_S(J), schur(J)) &&
    agrees(coords$lasso_score_offset(), score_offset) &&
    identical(scr$b(), scr_b) &&
    agrees(scr$A()$multiply(v), drop(scr_dense %*% v))
)

lasso_entry <- function(name, call, args, arity, result, counts = integer(0)) {
  sweep_entry(name, lasso_fixture, call, args, arity, result, lasso_after, counts)
}

screened_method <- function(method, result) {
  lasso_entry(paste0("ScreenedSelectionCpp$", method), as.call(list(call("$", quote(scr), as.name(method)))),
              list(scr = arg_self()), "method", result)
}

lasso_table <- list(
  lasso_entry(
    "lasso_post_selection_constraints",
    quote(lasso_post_selection_constraints(beta_hat, G, Q, D_diag, L, U, tol)),
    list(beta_hat = arg_vector(), G = arg_vector(), Q = arg_operator(), D_diag = arg_vector(),
         L = arg_vector(), U = arg_vector(), tol = arg_tolerance()),
    "function", quote(constraint_list_ok(result, if (is.matrix(Q)) ncol(Q) else Q$cols())), counts = 6L),
  lasso_entry(
    "selection_coordinates_cpp",
    quote(selection_coordinates_cpp(score, Z_noisy, beta_hat, G_hat, Q_diag)),
    list(score = arg_operator(), Z_noisy = arg_vector(), beta_hat = arg_vector(), G_hat = arg_vector(),
         Q_diag = arg_vector()),
    "function",
    quote(inherits(result, "Rcpp_SelectionCoordinatesCpp") &&
            agrees(result$lasso_coef_offset(), beta_hat[E1] - drop(W %*% Z_noisy[E1])) &&
            agrees(result$inactive_S(J), schur(J)))),
  lasso_entry(
    "SelectionCoordinatesCpp$contrast", quote(coords$contrast(a_E, a_Ec)),
    list(coords = arg_self(), a_E = arg_vector(), a_Ec = arg_vector()), "method",
    quote(agrees(result, ref_contrast(a_E, a_Ec)))),
  lasso_entry(
    "SelectionCoordinatesCpp$estimand", quote(coords$estimand(a_E, a_Ec, basis)),
    list(coords = arg_self(), a_E = arg_vector(), a_Ec = arg_vector(), basis = arg_string()), "method",
    quote(agrees_estimand(result, ref_estimand(c(a_E), c(a_Ec), basis)))),
  lasso_entry(
    "SelectionCoordinatesCpp$inactive_score", quote(coords$inactive_score(j, basis)),
    list(coords = arg_self(), j = arg_integer(), basis = arg_string()), "method",
    quote(agrees_estimand(result, ref_estimand(numeric(0), unit_Ec(as.integer(j)), basis)))),
  lasso_entry(
    "SelectionCoordinatesCpp$inactive_coef", quote(coords$inactive_coef(j, basis)),
    list(coords = arg_self(), j = arg_integer(), basis = arg_string()), "method",
    quote(agrees_estimand(result, ref_estimand(numeric(0), unit_Ec(as.integer(j)), basis,
                                               schur(as.integer(j)))))),
  lasso_entry(
    "SelectionCoordinatesCpp$inactive_S", quote(coords$inactive_S(J)),
    list(coords = arg_self(), J = arg_positions()), "method",
    quote(agrees(result, schur(as.integer(J))))),
  lasso_entry(
    "SelectionCoordinatesCpp$refit_coef", quote(coords$refit_coef(v)),
    list(coords = arg_self(), v = arg_vector()), "method",
    quote(agrees(result, drop(W %*% c(v)[E1])))),
  lasso_entry(
    "SelectionCoordinatesCpp$refit_score", quote(coords$refit_score(v)),
    list(coords = arg_self(), v = arg_vector()), "method",
    quote(agrees(result, drop(S %*% c(v))))),
  lasso_entry(
    "SelectionCoordinatesCpp$lasso_coef_offset", quote(coords$lasso_coef_offset()),
    list(coords = arg_self()), "method", quote(agrees(result, coef_offset))),
  lasso_entry(
    "SelectionCoordinatesCpp$lasso_score_offset", quote(coords$lasso_score_offset()),
    list(coords = arg_self()), "method", quote(agrees(result, score_offset))),
  lasso_entry(
    "SelectionCoordinatesCpp$E", quote(coords$E()), list(coords = arg_self()), "method",
    quote(identical(result, 0:17))),
  lasso_entry(
    "SelectionCoordinatesCpp$E_c", quote(coords$E_c()), list(coords = arg_self()), "method",
    quote(identical(result, 18:39))),
  lasso_entry(
    "SelectionCoordinatesCpp$score_operator", quote(coords$score_operator()), list(coords = arg_self()),
    "method", quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), S))),
  lasso_entry(
    "screened_selection_cpp with top_k",
    quote(screened_selection_cpp(A_lasso, b_lasso, coords, G_hat, Z_noisy, threshold, top_k, conditioning)),
    list(A_lasso = arg_operator(), b_lasso = arg_vector(), coords = arg_handle("SelectionCoordinatesCpp"),
         G_hat = arg_vector(), Z_noisy = arg_vector(), threshold = arg_number(), top_k = arg_integer(),
         conditioning = arg_string()),
    "function",
    quote(inherits(result, "Rcpp_ScreenedSelectionCpp") && result$A()$rows() == length(result$b()) &&
            result$A()$cols() == 40L && length(result$screened()) == length(result$screened_signs()) &&
            all(result$screened() %in% 18:39))),
  lasso_entry(
    "screened_selection_cpp with a threshold",
    quote(screened_selection_cpp(A_lasso, b_lasso, coords, G_hat, Z_noisy, 0.5, NA_integer_, conditioning)),
    list(G_hat = arg_vector(), Z_noisy = arg_vector(), conditioning = arg_string()), "function",
    quote(inherits(result, "Rcpp_ScreenedSelectionCpp") && result$A()$rows() == length(result$b()) &&
            setequal(result$screened(), 18 + which(abs(c(G_hat)[Ec1]) > 0.5) - 1)))
)

lasso_table <- c(lasso_table, list(
  screened_method("screened", quote(is.integer(result) && identical(result, scr$screened()))),
  screened_method("screened_signs", quote(is.double(result) && length(result) == 3L)),
  screened_method("first_dropped", quote(is.integer(result) && length(result) == 1L)),
  screened_method("first_dropped_sign", quote(result %in% c(-1, 0, 1))),
  screened_method("observed_feasible", quote(isTRUE(result))),
  screened_method("b", quote(identical(result, scr_b))),
  screened_method("b_screen", quote(identical(result, scr_b[-seq_along(b_lasso)]))),
  screened_method("A", quote(inherits(result, "Rcpp_LinearOp") && agrees(result$to_dense(), scr_dense))),
  screened_method("A_screen", quote(inherits(result, "Rcpp_LinearOp") &&
                                      agrees(result$to_dense(), scr_dense[-seq_along(b_lasso), , drop = FALSE])))
))

test_that("lasso entries answer bad input with an R error or an in-band result, never a crash or hang, and stay usable", {
  expect_sweep(lasso_table)
})
