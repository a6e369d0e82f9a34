# Sandwich and cluster-robust variances.
#
# The targets stay the projection of the working model on the selected set E
# (what lm(), glm() or coxph() estimate when the model is wrong). The refit
# β̄_E solves the working score equations Σ_i U_i(β) = 0, so, to first order,
#
#   β̄_E − θ_E = H_EE⁻¹ Σ_i U_{i,E},   H the working information,
#
# and likewise the statistic Z = Hβ̄ + (the inactive scores) of the model
# stage moves as Σ_i U_i, the sum of the per-row score contributions
# U_i ∈ R^p (the columns of X̌ or X̃). Its covariance is then the meat
#
#   J = Σ_g (Σ_{i∈g} U_i)(Σ_{i∈g} U_i)ᵀ
#
# over independent clusters g (one row each without `cluster`), whatever the
# family's variance function says, and the estimate's covariance is the
# sandwich H_EE⁻¹ J_EE H_EE⁻¹. J is estimated by plugging in the refit's
# score contributions (HC0); with clusters it is multiplied by G/(G − 1), as
# sandwich::vcovCL() does by default. Nothing else of the model changes: Q,
# the event and the refit contrasts H_EE⁻¹e_k are the working model's; only
# every covariance between an estimate θ̂ = vᵀZ and the rest of the data,
# Cov(Z, θ̂) = Jv and Var(θ̂) = vᵀJv, is the sandwich's.
#
# The randomization is drawn by the fit with a known law, independent of the
# data, so its part of the selective law needs no estimate: the noise
# statistic θ̄ of a contrast is read off the ξ (or ω) actually drawn, with
# Cov(θ̄, ω) = Jv so that it lies along the same direction in which θ̂ moves
# Z (see contrast_record()). The selection is exactly accounted for given the
# Gaussian approximation of the data part, which holds when the clusters are
# independent and their number grows (G → ∞, bounded cluster sizes, or at
# least no cluster dominating the sum).
#
# J is never formed: Jv = Uᵀ P Pᵀ U v, P the n × G cluster indicator, and the
# family gives the two products with U in the space of the rows (its
# `scores`): forward(XV) = U V from the products X̌V of the design with the
# contrasts, and backward(A) = t with X̃ᵀt = UᵀA, a vector of the rows that
# makes the covariance one pass over x and gives the noise statistic
# θ̄ = Σ t_i ξ_i / r_i.

# The variance of a fit from `vcov` and `cluster`: NULL for the model's (the
# default, which leaves every step as it was), or the robust one with the
# cluster of each row as integers 1..G and the correction of its meat:
# "HC0" for vcov = "sandwich", or the leverage-corrected "HC2" or "HC3"
# (with clusters, their block versions CR2 and CR3).
check_variance <- function(vcov, cluster, n, vcov_given, family) {
  types <- c("model", "sandwich", "HC2", "HC3")
  if (!is.character(vcov) || length(vcov) < 1 || anyNA(vcov) || !all(vcov %in% types) ||
      (vcov_given && length(vcov) != 1)) {
    arg_error("`vcov` must be \"model\", \"sandwich\", \"HC2\" or \"HC3\"")
  }
  vcov <- vcov[1]
  correction <- if (vcov %in% c("HC2", "HC3")) vcov else "HC0"
  if (correction != "HC0" && isFALSE(family$leverage)) {
    arg_error("`vcov = \"", vcov, "\"` is not defined for family = \"", family$family,
              "\": its leverage correction needs ",
              "residuals with a hat matrix, which the partial likelihood has not; use `vcov = \"sandwich\"` ",
              "(coxph(robust = TRUE)'s variance)")
  }
  if (is.null(cluster)) {
    if (vcov == "model") return(NULL)
    return(list(type = "sandwich", cluster = NULL, clusters = n, correction = correction))
  }
  if (vcov_given && vcov == "model") {
    arg_error("`cluster` asks for a cluster-robust variance: give it with `vcov = \"sandwich\"` (or without ",
              "`vcov`), not `vcov = \"model\"`")
  }
  if (is.list(cluster) && !is.data.frame(cluster)) arg_error("`cluster` must be a vector or a one-sided formula")
  if (is.data.frame(cluster)) {
    if (ncol(cluster) != 1) arg_error("`cluster` must name one variable; it gives ", ncol(cluster))
    cluster <- cluster[[1]]
  }
  if (!is.atomic(cluster) || !is.null(dim(cluster)) && length(dim(cluster)) > 1 && ncol(cluster) != 1) {
    arg_error("`cluster` must be a vector (or a one-sided formula) with one value per observation")
  }
  if (length(cluster) != n) {
    arg_error("`cluster` has length ", length(cluster), " but there are ", n, " observations")
  }
  if (anyNA(cluster)) arg_error("`cluster` has NA (", sum(is.na(cluster)), " of ", n, " values)")
  index <- as.integer(factor(as.vector(cluster), exclude = NULL))
  G <- max(index)
  if (G < 2) {
    arg_error("`cluster` puts every observation in one cluster: a cluster-robust variance needs at least ",
              "two (and, for its large-sample argument, many) clusters")
  }
  list(type = "cluster", cluster = index, clusters = G, correction = correction)
}

# `cluster` as the user gave it: a vector, or a one-sided formula evaluated in
# `data` (or, without data, in the formula's environment). For a formula fit
# its variable is added to the model frame (formula_frame()), so that
# `subset` and `na.action` select its rows with the others'.
cluster_expression <- function(expr, env) {
  if (is.null(expr)) return(NULL)
  if (is.call(expr) && identical(expr[[1]], as.name("~"))) return(cluster_rhs(eval(expr, env)))
  if (is.name(expr)) {
    value <- tryCatch(eval(expr, env), error = function(e) NULL)
    if (inherits(value, "formula")) return(cluster_rhs(value))
  }
  expr
}

cluster_rhs <- function(formula) {
  if (length(formula) != 2 || length(all.vars(formula)) != 1) {
    arg_error("`cluster` as a formula must name one variable, one-sided, e.g. `~ school`")
  }
  formula[[2]]
}

cluster_values <- function(cluster) {
  if (!inherits(cluster, "formula")) return(cluster)
  eval(cluster_rhs(cluster), environment(cluster))
}

# The meat's correction; a fit saved before there was a choice used HC0.
variance_correction <- function(variance) {
  if (is.null(variance$correction)) "HC0" else variance$correction
}

# How the variance is named in print() and summary().
variance_label <- function(variance) {
  if (is.null(variance)) return(NULL)
  correction <- variance_correction(variance)
  if (variance$type == "cluster") {
    if (correction == "HC0") return(sprintf("cluster-robust, %d clusters (HC0, times G/(G-1))", variance$clusters))
    return(sprintf("cluster-robust, %d clusters (%s)", variance$clusters, sub("HC", "CR", correction)))
  }
  sprintf("sandwich (%s)", correction)
}

# The model of the statistic with the robust variance in place of the
# working model's: the same Q, Z, Z_noisy and refit, new contrast records.
robust_model <- function(problem, model, randomization) {
  variance <- problem$variance
  selected <- length(model$refit$E)
  if (variance$type == "cluster" && variance$clusters <= selected) {
    arg_error("`cluster` has ", variance$clusters, " clusters, no more than the ", selected,
              " selected variables: their cluster-robust covariance is singular; give more clusters or ",
              "select fewer variables (a larger `lambda`)")
  }
  scores <- problem$family$scores(problem, model)
  design <- scores$design
  sigma <- model$sigma
  cluster <- variance$cluster
  # HC0 with clusters takes vcovCL()'s G/(G − 1); the corrected meats have
  # none (vcovCL() multiplies their contributions by √((G − 1)/G) first).
  factor <- if (is.null(cluster) || variance_correction(variance) != "HC0") 1 else
    variance$clusters / (variance$clusters - 1)
  # The meat's product in the space of the rows, in units of σ²: the rows'
  # scores along each contrast, summed within clusters and spread back.
  meat_rows <- function(XV) {
    UV <- scores$forward(XV)
    if (!is.null(cluster)) UV <- rowsum(UV, cluster, reorder = FALSE)[match(cluster, unique(cluster)), , drop = FALSE]
    scores$backward(UV) * (factor / sigma^2)
  }
  if (is.null(randomization$tau)) {
    r <- randomization$kappa * problem$null_weights * (randomization$sigma / sigma)^2
    keep <- r > 0
    xi <- problem$xi[keep] / sigma
    r <- r[keep]
    noise <- function(t) list(a = colSums(t[keep, , drop = FALSE]^2 / r),
                              bar_theta = colSums(t[keep, , drop = FALSE] * (xi / r)))
  } else {
    tau2 <- (randomization$tau / sigma)^2
    noise <- NULL
  }
  constraints <- function(Z, Z_noisy) {
    omega <- Z_noisy - Z
    records <- function(V, XV) {
      t <- meat_rows(as.matrix(XV))
      cov <- design$multiply_transpose_block(t)
      # With τ, θ̄ = cᵀω with Cov(θ̄, ω) = τ²c = Jv: c = Jv/τ², a = ‖Jv‖²/τ².
      stat <- if (is.null(noise)) list(a = colSums(cov^2) / tau2, bar_theta = colSums(cov * omega) / tau2) else
        noise(t)
      lapply(seq_len(ncol(V)), function(j) {
        contrast_record(V[, j], cov[, j], stat$a[j], stat$bar_theta[j], Z, omega)
      })
    }
    list(compute_contrast = function(v) records(matrix(v), design$multiply(v))[[1]],
         compute_contrasts = function(etas) {
           XV <- contrast_block_products(design, etas)
           if (is.null(XV)) return(NULL)
           records(as.matrix(etas), XV)
         })
  }
  model$constraints <- constraints
  model$variance <- variance
  model
}

# The score contributions of a family with an intercept profiled out: the
# score of the slopes is X̌ᵀs, s_i = v_i(y_i − μ̄_i) at the refit (the linear
# model: v_i times its residual), so U = diag(s)·X̌. Then UV = s∘(X̌V), and
# UᵀA = X̌ᵀ(s∘A) = X̃ᵀt with t = s∘A − w·1ᵀ(s∘A)/Σw (X̌ = X̃ − 1mᵀ,
# m = X̃ᵀw/Σw), which sums to zero, as the centred randomization needs.
centred_scores <- function(design, s, w) {
  list(design = design,
       forward = function(XV) s * XV,
       backward = function(A) {
         SA <- s * A
         SA - outer(w / sum(w), colSums(SA))
       })
}

# The leverage-corrected score residuals of HC2/HC3 and their cluster
# versions CR2/CR3. At the refit the residuals are shrunk by the fit itself:
# with W the working weights and X = [1, X_E] the refit's design,
# s = W·r ≈ (I − WXBXᵀ)·(the true scores), B = (XᵀWX)⁻¹, so under a correct
# variance Σ s_i² underestimates Σ Var(s_i) by the leverages
# h_ii = w_i x_iᵀBx_i, most in small samples and small clusters. HC2 divides
# s_i by √(1 − h_ii) (unbiased under a correct homoscedastic model), HC3 by
# 1 − h_ii (a jackknife, a little conservative). With clusters the cluster's
# block of residuals is transformed as a whole, s_g ← (I − H_gg)^a s_g with
# a = −1/2 (CR2) or −1 (CR3) and H_gg = X_g B X_gᵀ W_g the cluster's block
# of the hat matrix in sandwich::vcovCL()'s convention (the expansion above
# gives its transpose W_g X_g B X_gᵀ; the two have the same diagonal, so they
# agree without clusters and when the weights are equal within a cluster,
# and the naive columns match vcovCL() exactly). It is similar to the
# symmetric block P_g P_gᵀ of P = W^½XB^½ (the orthonormal basis of
# W^½X): H_gg = W_g^−½ P_g P_gᵀ W_g^½, so
#
#   (I − H_gg)^a s_g = W_g^−½ (I − P_g P_gᵀ)^a W_g^½ s_g,
#
# and the power acts only on P_g's column space: with the eigenvalues λ and
# vectors V of the small Gram matrix P_gᵀP_g (the squared singular values of
# P_g),
#
#   (I − P_g P_gᵀ)^a = I + P_g V diag(φ(λ)) Vᵀ P_gᵀ,  φ(λ) = ((1 − λ)^a − 1)/λ,
#
# (φ(0) = −a), so no n_g × n_g matrix is formed and each cluster costs one
# eigendecomposition of the size of the refit. Without clusters (or
# clusters of one row) this is s_i(1 − h_ii)^a. `columns` is the design of
# the refit whose residuals s are (without the intercept).
leverage_corrected <- function(s, columns, w, variance) {
  correction <- variance_correction(variance)
  if (correction == "HC0") return(s)
  power <- if (correction == "HC2") -1 / 2 else -1
  root <- sqrt(w)
  P <- qr.Q(qr(root * cbind(1, columns)))
  refuse <- function() {
    arg_error("`vcov = \"", correction, "\"` divides by one minus the leverage, and the refit on the selected ",
              "variables fits ", if (is.null(variance$cluster)) "an observation" else "a cluster", " exactly ",
              "(leverage 1); use `vcov = \"sandwich\"`")
  }
  tolerance <- 1e-10
  if (is.null(variance$cluster)) {
    complement <- 1 - rowSums(P^2)
    if (any(complement <= tolerance)) refuse()
    return(s * complement^power)
  }
  u <- root * s
  # Every cluster's Gram matrix P_gᵀP_g (a row of `grams`) and P_gᵀu_g in
  # one pass over the rows (the clusters are numbered 1..G); then the coefficients c_g = V φ(Λ) Vᵀ P_gᵀu_g
  # of each cluster's correction P_g c_g.
  m <- ncol(P)
  grams <- rowsum(P[, rep(seq_len(m), m), drop = FALSE] * P[, rep(seq_len(m), each = m), drop = FALSE],
                  variance$cluster)
  projected <- rowsum(P * u, variance$cluster)
  coefficients <- projected
  for (g in seq_len(nrow(grams))) {
    gram <- eigen(matrix(grams[g, ], m, m), symmetric = TRUE)
    lambda <- pmax(gram$values, 0)
    if (any(1 - lambda <= tolerance)) refuse()
    phi <- rep(-power, m)
    positive <- lambda > 0
    phi[positive] <- expm1(power * log1p(-lambda[positive])) / lambda[positive]
    coefficients[g, ] <- gram$vectors %*% (phi * crossprod(gram$vectors, projected[g, ]))
  }
  u <- u + rowSums(P * coefficients[variance$cluster, , drop = FALSE])
  ifelse(w > 0, u / root, s)
}
