# Inference for every target of the event: the contrasts, their records and
# selective laws, the table with the naive columns.
infer_stage <- function(problem, sol, model, event, settings, names, x_scale) {
  design <- problem$design
  p <- problem$p
  beta <- sol$beta
  Z <- model$Z
  Z_noisy <- model$Z_noisy
  sigma <- model$sigma
  A <- event$A
  screened <- event$screened
  A_z_noisy <- event$A_z_noisy
  # Inference runs in units of σ: Z/σ has covariance XᵀX whatever σ is, and
  # the event {A·Z_noisy ≤ b} is {A·(Z_noisy/σ) ≤ b/σ}. Contrasts, laws and
  # intervals are equivariant, so the results are multiplied by σ at the end;
  # σ² is never formed, which keeps a σ of any size within doubles.
  Sigma <- model$Sigma
  b <- event$b / sigma
  constraints <- model$constraints(Z / sigma, Z_noisy / sigma)

  E <- event$E
  variables <- c(E, screened)
  targets <- target_contrasts(settings$target, model, E, screened, Sigma, design, names)
  if (length(settings$combinations)) {
    extra <- user_contrasts(settings$combinations, targets, variables, names, x_scale)
    targets <- c(targets, extra)
  }
  eta <- sparse_contrasts(targets, p)
  records <- target_records(constraints, eta, A, b, A_z_noisy / sigma)
  inferred <- infer_targets(records$targets, settings$level, settings$grid, settings$progress)
  # A column of the laws' matrix, without the name that [, j] gives a
  # single row.
  selective <- function(column) unname(inferred$selective[, column])
  n_extra <- length(targets) - length(variables)
  kinds <- if (settings$target == "full") c("full", "full") else c("selected", "screened")
  table <- table_frame(list(
    variable = c(names[variables + 1L], names(targets)[seq_len(n_extra) + length(variables)]),
    type = rep(c(kinds, "combination"), c(length(E), length(screened), n_extra)),
    lasso = c(beta[variables + 1L], rep(NA_real_, n_extra)),
    estimate = sigma * inferred$estimate,
    std_error = sigma * inferred$sd,
    lower = sigma * selective("lower"),
    upper = sigma * selective("upper"),
    pvalue = selective("pvalue"),
    mle = sigma * selective("mle"),
    mle_se = sigma * selective("mle_se"),
    median_unbiased = sigma * selective("median_unbiased")
  ))
  if (settings$p.adjust != "none") {
    table$p_adjusted <- stats::p.adjust(table$pvalue, method = settings$p.adjust)
  }
  # The naive columns are lm()'s or glm()'s on each target's model; the
  # covariance of the estimates as they see it, ignoring the selection, is
  # σ_jσ_k·ηⱼᵀ Σ ηₖ (in units of σ² here; see naive_inference()).
  naive <- naive_inference(table, records$covariance, problem, model, settings, E, screened, names)
  table <- naive$table
  covariance <- naive$covariance
  list(table = table, eta = eta, E = E, screened = screened,
       variables = c(variables + 1L, rep(NA_integer_, n_extra)),
       laws = inferred$laws, law_unit = rep(sigma, length(targets)),
       covariance = sigma^2 * (covariance + t(covariance)) / 2)
}

# The data frame that data.frame(columns, stringsAsFactors = FALSE) makes
# from equal-length vectors without names, built directly: data.frame()'s
# checks and coercions cost about as much as a small fit's inference of a
# target. Anything else (columns with names, which data.frame() would take as
# row names, or of lengths it would recycle) goes through data.frame().
table_frame <- function(columns) {
  rows <- if (length(columns)) length(columns[[1]]) else 0L
  plain <- vapply(columns, function(column) is.null(names(column)) && length(column) == rows, logical(1))
  if (!all(plain)) return(data.frame(columns, stringsAsFactors = FALSE, check.names = FALSE))
  structure(columns, class = "data.frame", row.names = .set_row_names(rows))
}

# Contrasts are kept sparse, as glmnet keeps its coefficients: a selected
# variable's contrast lives on the selected set (a screened-in one's on the
# set and itself), so on a wide design a dense p × targets matrix would be
# almost all zeros, and making, multiplying and keeping it would cost more
# than the inference it serves. A contrast computed as a dense vector is
# reduced at once to its entries that are not exactly zero (NaN included),
# so that only one vector of length p is alive at a time however many
# targets there are.
contrast_entries <- function(v) {
  i <- if (anyNA(v)) which(is.na(v) | v != 0) else which(v != 0)
  list(i = i, x = v[i])
}

# The contrasts side by side, from their entries: a p × targets dgCMatrix.
# Matrix is loaded here, at the first fit, rather than with the package: its
# namespace takes longer to load than the rest of the package.
#
# The entries are in the compressed-column form already (each contrast's
# rows increasing, from which()), so the slots are set on an empty matrix
# made once: Matrix's constructors sort and validate what is known to be in
# order, at about a millisecond a fit, a tenth of a small fit's arithmetic.
sparse_contrasts <- function(targets, p) {
  column <- function(field) unlist(lapply(targets, `[[`, field), use.names = FALSE)
  out <- empty_sparse()
  out@i <- as.integer(column("i")) - 1L
  out@p <- c(0L, cumsum(vapply(targets, function(e) length(e$i), integer(1))))
  out@x <- as.numeric(column("x"))
  out@Dim <- c(as.integer(p), length(targets))
  out
}

# The contrasts as a dense p × targets matrix, for the models that take them
# as a block: from the slots of the sparse matrix, entry for entry what
# as.matrix() gives, without the coercion Matrix looks up at each call.
dense_contrasts <- function(etas) {
  if (!inherits(etas, "dgCMatrix")) return(as.matrix(etas))
  out <- matrix(0, etas@Dim[1], etas@Dim[2])
  out[cbind(etas@i + 1L, rep.int(seq_len(etas@Dim[2]), diff(etas@p)))] <- etas@x
  out
}

sparse_prototype <- new.env(parent = emptyenv())

empty_sparse <- function() {
  if (is.null(sparse_prototype$empty)) {
    sparse_prototype$empty <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")))
  }
  sparse_prototype$empty
}

# The contrasts η of the reported variables (0-based positions E, then the
# screened ones), each giving its target as ηᵀ E[Z]; each as its entries (see
# contrast_entries()).
#
# "selected": the coefficient in the refit on the selected variables (for a
# screened-in variable, on them plus itself). With Σ the covariance of Z in
# units of σ² (X̃ᵀX̃ for the linear model, the Fisher information X̌ᵀWX̌ of a
# likelihood), the refit on a set S is Σ_SS⁻¹ Z_S, so the contrast of its
# k-th coefficient is Σ_SS⁻¹ e_k on S and zero elsewhere. The ridge of the
# randomized problem is not part of it: it belongs to the selection, and
# the target is the refit that lm() or glm() would make on the chosen set.
# "full": the coefficient in the regression on all variables, η = Σ⁻¹ e_j,
# which exists when X̃ has full column rank; it is solved by conjugate
# gradients on the Gram operator, never inverting XᵀX.
target_contrasts <- function(target, model, E, screened, Sigma, design, names) {
  if (target == "selected") {
    # E's own refit was checked by the model stage.
    check_identifiable(design, E, screened, names, selected = FALSE)
    m <- length(E)
    # One block of Σ for the selected and the screened variables serves
    # every refit: Σ_EE for the selected ones, Σ over E ∪ {j} for each j.
    G <- model$gram_block(c(E, screened))
    # One name per column of the design.
    p <- length(names)
    contrast_on <- function(S, weights) {
      eta <- numeric(p)
      eta[S + 1L] <- weights
      contrast_entries(eta)
    }
    selected <- if (m) solve(G[seq_len(m), seq_len(m), drop = FALSE]) else matrix(0, 0, 0)
    return(c(lapply(seq_len(m), function(k) contrast_on(E, selected[, k])),
             lapply(seq_along(screened), function(i) {
               rows <- c(seq_len(m), m + i)
               contrast_on(c(E, screened[i]), solve(G[rows, rows, drop = FALSE], c(numeric(m), 1)))
             })))
  }
  p <- length(names)
  lapply(c(E, screened), function(j) contrast_entries(operator_solve(Sigma, replace(numeric(p), j + 1L, 1))))
}

# Solves M x = r for a symmetric positive definite operator M by conjugate
# gradients, to a residual of 1e-12 of ‖r‖ (in at most 3p steps).
operator_solve <- function(M, r) {
  x <- numeric(length(r))
  res <- r
  direction <- res
  rr <- sum(res^2)
  goal <- (1e-12)^2 * rr
  for (step in seq_len(3 * length(r))) {
    Md <- M$multiply(direction)
    a <- rr / sum(direction * Md)
    x <- x + a * direction
    res <- res - a * Md
    rr_new <- sum(res^2)
    if (rr_new <= goal) return(x)
    direction <- res + (rr_new / rr) * direction
    rr <- rr_new
  }
  stop("the full-model coefficients could not be computed: X'X is singular or nearly so; ",
       "use target = \"selected\"", call. = FALSE)
}

# Targets named by the user: each element of `combinations` is a named vector of
# weights on reported variables, and its target is that combination of their
# coefficients in the user's units, Σ c_k β_k. In standardized units β_k is
# β̃_k·s_y/s_k, so the contrast is Σ (c_k/s_k)·η_k and reported in units of s_y.
# `targets` and the result hold the contrasts' entries (contrast_entries()).
# A combination that names a variable the lasso did not report is left out with
# a message: its target was not chosen by this selection.
user_contrasts <- function(contrasts, targets, variables, names, x_scale) {
  reported <- names[variables + 1L]
  out <- list()
  for (label in names(contrasts)) {
    weights <- contrasts[[label]]
    rows <- match(names(weights), reported)
    if (anyNA(rows)) {
      message("combination \"", label, "\" left out: ", paste(names(weights)[is.na(rows)], collapse = ", "),
              if (sum(is.na(rows)) == 1) " was" else " were", " not reported by the lasso")
      next
    }
    # Summed on the entries of the contrasts, in the order of the weights.
    eta <- numeric(length(x_scale))
    for (k in seq_along(weights)) {
      entries <- targets[[rows[k]]]
      eta[entries$i] <- eta[entries$i] + weights[[k]] / x_scale[variables[rows[k]] + 1L] * entries$x
    }
    out[[label]] <- contrast_entries(eta)
  }
  out
}

# The refit target of a set of variables is their coefficient vector in the
# least-squares fit on them; it is identifiable only when their columns are
# linearly independent. Duplicated or aliased columns that the lasso selected
# together (the ridge splits a coefficient between exact copies) would each be
# reported with a share of one effect, so they are refused by name.
#
# The columns of X̃ are centred (an intercept is fitted, or, for Cox's model,
# the partial likelihood does not see a shift of the linear predictor), so
# n rows identify at most n − 1 coefficients: a larger set is not a matter
# of redundant columns but of too small a λ, and is said so.
check_identifiable <- function(design, E, screened, names, selected = TRUE) {
  sets <- c(if (selected) list(E), lapply(screened, function(j) c(E, j)))
  n <- design$rows()
  for (set in sets) {
    if (length(set) > n - 1) {
      stop("more variables selected (", length(set), ") than the refit on n = ", n, " rows can identify ",
           "(at most ", n - 1, " besides the intercept): use a larger `lambda`", call. = FALSE)
    }
    if (length(set) < 2) next
    cols <- design$columns(set)
    decomposition <- qr(cols, tol = 1e-9)
    if (decomposition$rank == length(set)) next
    independent <- decomposition$pivot[seq_len(decomposition$rank)]
    dependent <- decomposition$pivot[-seq_len(decomposition$rank)]
    # The columns that a dependent column is a combination of.
    coef <- qr.coef(qr(cols[, independent, drop = FALSE]), cols[, dependent, drop = FALSE])
    partners <- independent[rowSums(abs(as.matrix(coef)) > 1e-6) > 0]
    involved <- sort(c(partners, dependent))
    stop("the selected variables ", paste(format_columns(names, set[involved] + 1L), collapse = ", "),
         " are aliased (their columns are linearly dependent), so their coefficients in the ",
         "refit are not identifiable; remove the redundant column(s) from `x`", call. = FALSE)
  }
}
