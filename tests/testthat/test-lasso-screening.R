# A fit whose inactive set is E_c = (4, 7, 9) with gradient g = (3, -5, 1) there.
worked_fit <- function() {
  Q <- random_spd(10, 21)
  beta <- c(1, -1, 0.5, 2, 0, 1, -0.5, 0, 1.5, 0)
  set.seed(21)
  z <- rnorm(10)
  G <- rnorm(10)
  G[c(5, 8, 10)] <- c(3, -5, 1)
  event <- lasso_post_selection_constraints(beta, G, Q, rep(1, 10), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, z, beta, G, numeric(0))
  list(z = z, G = G, event = event, coords = coords)
}

screen_of <- function(fit, threshold = NA, top_k = NA, conditioning = "first_dropped", G = fit$G) {
  screened_selection_cpp(fit$event$A, fit$event$b, fit$coords, G, fit$z, threshold, top_k, conditioning)
}

# The screening rows as C g <= h: the score is the identity on the columns
# E_c, so A_screen = -C S gives C back there.
screening_rows <- function(screen, coords) {
  C <- -screen$A_screen()$to_dense()[, coords$E_c() + 1, drop = FALSE]
  list(C = C, h = screen$b_screen() - drop(C %*% coords$lasso_score_offset()))
}

test_that("the worked screening examples give their variables and rows", {
  fit <- worked_fit()
  cases <- list(
    first_dropped = list(top_k = 1, conditioning = "first_dropped", screened = 7L, signs = -1, first = 4L, first_sign = 1,
                         C = rbind(c(1, 1, 0), c(-1, 0, 1), c(-1, 0, -1)), h = c(0, 0, 0)),
    one_left = list(top_k = 2, conditioning = "first_dropped", screened = c(7L, 4L), signs = c(-1, 1), first = 9L,
                    first_sign = 1, C = rbind(c(0, 1, 1), c(-1, 0, 1), c(0, 0, -1)), h = c(0, 0, 0)),
    exact = list(top_k = 1, conditioning = "exact", screened = 7L, signs = -1, first = -1L, first_sign = 0,
                 C = rbind(c(1, 1, 0), c(0, 1, 1), c(-1, 1, 0), c(0, 1, -1)), h = c(0, 0, 0, 0)),
    threshold = list(threshold = 2, conditioning = "exact", screened = c(7L, 4L), signs = c(-1, 1), first = -1L,
                     first_sign = 0, C = rbind(c(-1, 0, 0), c(0, 1, 0), c(0, 0, 1), c(0, 0, -1)), h = c(-2, -2, 2, 2))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    screen <- screen_of(fit, threshold = if (is.null(case$threshold)) NA else case$threshold,
                        top_k = if (is.null(case$top_k)) NA else case$top_k, conditioning = case$conditioning)
    expect_identical(screen$screened(), case$screened, label = name)
    expect_identical(screen$screened_signs(), case$signs, label = name)
    expect_identical(screen$first_dropped(), case$first, label = name)
    expect_identical(screen$first_dropped_sign(), case$first_sign, label = name)
    rows <- screening_rows(screen, fit$coords)
    expect_equal(rows$C, case$C, tolerance = 1e-12, label = name)
    expect_equal(rows$h, case$h, tolerance = 1e-10, label = name)
    expect_true(screen$observed_feasible(), label = name)
    expect_equal(screen$A()$to_dense(), rbind(fit$event$A$to_dense(), screen$A_screen()$to_dense()))
    expect_identical(screen$b(), c(fit$event$b, screen$b_screen()))
    expect_identical(screen$A()$diagonal(), numeric(0))
    expect_transpose_identity(screen$A())
    expect_transpose_identity(screen$A_screen())
  }
})

test_that("the screening rows hold exactly when the screening of the moved data keeps its outcome", {
  fit <- unbounded_fit(p = 12)
  event <- event_of(fit)
  coords <- coords_of(fit, event)
  gradient <- function(z) -(coords$refit_score(z) + coords$lasso_score_offset())
  rules <- list(
    threshold = list(threshold = 0.4, top_k = NA, conditioning = "exact", key = function(g) {
      kept <- which(abs(g) > 0.4)
      list(kept, sign(g[kept]))
    }),
    exact = list(threshold = NA, top_k = 3L, conditioning = "exact", key = function(g) {
      kept <- sort(order(-abs(g))[1:3])
      list(kept, sign(g[kept]))
    }),
    first_dropped = list(threshold = NA, top_k = 3L, conditioning = "first_dropped", key = function(g) {
      ranked <- order(-abs(g))
      list(sort(ranked[1:3]), sign(g[sort(ranked[1:3])]), ranked[4], sign(g[ranked[4]]))
    })
  )
  set.seed(17)
  moves <- lapply(1:150, function(i) fit$z + c(0.05, 0.2, 0.5)[i %% 3 + 1] * rnorm(length(fit$z)))
  for (name in names(rules)) {
    rule <- rules[[name]]
    screen <- screened_selection_cpp(event$A, event$b, coords, fit$G, fit$z, rule$threshold, rule$top_k,
                                     rule$conditioning)
    expect_true(screen$observed_feasible(), label = name)
    observed <- rule$key(gradient(fit$z))
    inside <- vapply(moves, function(z) all(screen$A_screen()$multiply(z) <= screen$b_screen()), logical(1))
    same <- vapply(moves, function(z) identical(rule$key(gradient(z)), observed), logical(1))
    expect_identical(inside, same, label = name)
    expect_true(any(same) && any(!same), label = name)
  }
})

test_that("ties, large k and empty sets screen as they should", {
  Q <- random_spd(4, 3)
  z <- c(1, 2, 3, 4)
  G <- c(0, 2, 0, -2)
  event <- lasso_post_selection_constraints(c(1, 0, 1, 0), G, Q, rep(1, 4), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, z, c(1, 0, 1, 0), G, numeric(0))
  tie <- screened_selection_cpp(event$A, event$b, coords, G, z, NA, 1L, "exact")
  expect_identical(tie$screened(), 1L)

  # top_k of n_c or more keeps everything in screening order and adds nothing.
  fit <- worked_fit()
  for (k in c(3L, 10L)) {
    all_kept <- screen_of(fit, top_k = k)
    expect_identical(all_kept$screened(), c(7L, 4L, 9L))
    expect_identical(all_kept$A_screen()$rows(), 0L)
    expect_identical(all_kept$b(), fit$event$b)
    expect_true(all_kept$observed_feasible())
    expect_identical(all_kept$first_dropped(), -1L)
  }

  # No inactive variable at all.
  Q <- random_spd(3, 5)
  event <- lasso_post_selection_constraints(c(1, -1, 2), numeric(0), Q, rep(1, 3), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, numeric(3), c(1, -1, 2), numeric(3), numeric(0))
  for (args in list(list(NA, 2L, "first_dropped"), list(0.5, NA, "exact"))) {
    none <- screened_selection_cpp(event$A, event$b, coords, numeric(3), numeric(3), args[[1]], args[[2]], args[[3]])
    expect_identical(none$screened(), integer(0))
    expect_identical(none$screened_signs(), numeric(0))
    expect_identical(none$first_dropped(), -1L)
    expect_identical(none$b(), event$b)
    expect_identical(none$A()$rows(), event$A$rows())
  }
})

test_that("data that break the screening rows are reported as infeasible", {
  fit <- worked_fit()
  # Screening with a gradient that ranks position 0 first, while the data
  # give |g| = (3, 5, 1): the kept score 3 does not beat the dropped 5.
  G <- fit$G
  G[c(5, 8, 10)] <- c(5, -3, 1)
  expect_false(screen_of(fit, top_k = 1L, conditioning = "exact", G = G)$observed_feasible())
  expect_true(screen_of(fit, top_k = 1L, conditioning = "exact")$observed_feasible())
})

test_that("screening arguments are refused with their messages, in their order", {
  fit <- worked_fit()
  A <- fit$event$A
  b <- fit$event$b
  coords <- fit$coords
  G <- fit$G
  z <- fit$z
  one_msg <- "specify exactly one of threshold or top_k"
  cond_msg <- "conditioning must be 'first_dropped' or 'exact'"
  cases <- list(
    list(args = list(A, b, coords, G, z, 1, 2L, "exact"), msg = one_msg),
    list(args = list(A, b, coords, G, z, NA, NA, "exact"), msg = one_msg),
    list(args = list(A, b, coords, G, z, NA, -1L, "exact"), msg = one_msg),
    list(args = list(A, b, coords, G, z, 1, 0L, "first-dropped"), msg = one_msg),
    list(args = list(A, b, coords, G, z, 1, NA, "first-dropped"), msg = cond_msg),
    list(args = list(A, b, coords, G, z, NA, 0L, "Exact"), msg = cond_msg),
    list(args = list(A, b, coords, G, z, NA, 0L, "exact"), msg = "top_k must be at least 1"),
    list(args = list(matrix(0, 2, 11), c(0, 0), coords, G, z, NA, 1L, "exact"), msg = "A_lasso must have ncol(score) = 10 columns, not 11"),
    list(args = list(list(), b, A, G, z, NA, 1L, "exact"), msg = "expected an object of class Rcpp_SelectionCoordinatesCpp"),
    list(args = list(list(), b, coords, G, z, NA, 1L, "exact"), msg = "expected an object of class Rcpp_LinearOp"),
    list(args = list(A, b[-1], coords, G, z, NA, 1L, "exact"),
         msg = paste0("b_lasso must have length nrow(A_lasso) = ", length(b), ", not ", length(b) - 1)),
    list(args = list(A, b, coords, G[1:9], z, NA, 1L, "exact"), msg = "G_hat must have length ncol(score) = 10, not 9"),
    list(args = list(A, b, coords, G, c(z, 1), NA, 1L, "exact"), msg = "Z_noisy must have length ncol(score) = 10, not 11"),
    list(args = list(A, b, coords, replace(G, 8, NaN), z, NA, 1L, "exact"), msg = "G_hat is NaN at inactive variable 7")
  )
  for (case in cases) expect_error(do.call(screened_selection_cpp, case$args), case$msg, fixed = TRUE)
  # A NaN gradient on an active variable is never read.
  expect_identical(screened_selection_cpp(A, b, coords, replace(G, 1, NaN), z, NA, 1L, "exact")$screened(), 7L)
  expect_error(new(ScreenedSelectionCpp, 1), "no valid constructor available for the argument list", fixed = TRUE)
})

test_that("a screened selection outlives the handles it was built from", {
  fit <- worked_fit()
  screen <- screen_of(fit, top_k = 2L)
  expected <- screen$A()$to_dense()
  fit$event <- NULL
  fit$coords <- NULL
  gc()
  expect_identical(screen$A()$to_dense(), expected)
})

test_that("exact top-k conditioning beyond its row limit is refused before allocating, naming the rows it needs", {
  p <- 20000L
  Q <- new(LinearOp, matrix(0, 0, p), numeric(0), rep(1, p))
  set.seed(31)
  z <- rnorm(p)
  z[1] <- 50
  beta <- c(49, numeric(p - 1))
  G <- beta - z
  event <- lasso_post_selection_constraints(beta, G, Q, rep(1, p), numeric(0), numeric(0))
  coords <- selection_coordinates_cpp(event$score, z, beta, G, rep(1, p))
  k <- 300L
  rows <- 2 * k * (p - 1 - k)
  expect_error(screened_selection_cpp(event$A, event$b, coords, G, z, NA, k, "exact"),
               paste0("needs 2 * top_k * (p - m - top_k) = ", format(rows, scientific = FALSE),
                      " constraint rows, more than the limit of 10000000; use conditioning = \"first_dropped\""),
               fixed = TRUE)
  # The same screening conditioned on the first dropped variable is linear in p.
  screen <- screened_selection_cpp(event$A, event$b, coords, G, z, NA, k, "first_dropped")
  expect_length(screen$screened(), k)
  expect_identical(screen$A_screen()$rows(), k + 2L * (p - 1L - k - 1L))
})
