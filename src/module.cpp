// Entry points of the module dorvemat_cpp: the binding functions of its public
// low-level interface (the operators, the Gaussian model and its contrasts,
// the conditional families, the lasso's selection event), the registration
// table and the library's initialisation routine. The entries that only the
// package's own workflow calls (designs held in place, the solver, the
// selective laws of a fit) have their bindings in bindings-workflow.cpp and
// are registered after these. Binding functions convert, check sizes and call
// the core; the mathematics lives in the other groups.
#include "module.h"

#include "constraints.h"
#include "families.h"
#include "lasso.h"

#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using dorvemat::Matrix;
using dorvemat::OperatorPtr;
using dorvemat::Vector;

// ------------------------------------------------------------------ handles

// The module being registered, recorded when its registration runs; the
// classes it holds are the reference for is_exposed_class.
static Rcpp::Module* registered_module = nullptr;

// Compares the pointer with the class object the module registered under the name, so a class of
// the same name from another module does not match. has_class is asked first because
// get_class_pointer throws for an unknown name. Before registration has run, the answer is false.
bool is_exposed_class(const void* class_pointer, const char* exposed_name) {
    if (registered_module == nullptr || !registered_module->has_class(exposed_name)) return false;
    return registered_module->get_class_pointer(exposed_name) == class_pointer;
}

// An R matrix is converted into a new DenseOperator that owns its entries; anything else is
// unwrapped as a LinearOp handle, whose operator is shared and not copied. Either way the returned
// pointer keeps the operator alive independently of the R object it came from.
OperatorPtr as_operator(SEXP x) {
    if (Rf_isMatrix(x)) {
        return std::make_shared<dorvemat::DenseOperator>(Rcpp::as<Matrix>(x));
    }
    return unwrap_cpp_object<LinearOp>(x, "Rcpp_LinearOp")->op;
}

// The handle shares ownership of the operator and stores an empty diagonal, because no diagonal is
// computed for an operator that arrives this way.
SEXP wrap_operator(OperatorPtr op) {
    return make_handle(std::make_unique<LinearOp>(std::move(op), Vector()));
}

// ---------------------------------------------------------------- operators

static LinearOp* dense_linear_op(Matrix X) {
    // The diagonal stays empty for a matrix that is not square or has no rows. It is copied out
    // before X is moved into the operator, since X must not be read after that.
    Vector diag;
    if (X.rows() == X.cols() && X.rows() > 0) diag = X.diagonal();
    auto op = std::make_shared<dorvemat::DenseOperator>(std::move(X));
    return new LinearOp(std::move(op), std::move(diag));
}

// Xᵀ·diag(w)·X, with diag(w) as a one-term composite so that applying it is
// an O(n) scaling.
static LinearOp* xtvx_linear_op(Matrix X, Vector w) {
    // The product pairs one weight with each row of X, so a mismatch is refused before the
    // diagonal is computed from both.
    if (w.size() != X.rows()) Rcpp::stop("weights must have length nrow(X)");
    Vector diag = dorvemat::gram_diagonal(X, w);
    const auto n = X.rows();
    // The sparse part has no stored entries and the two factors have no columns, so they add
    // nothing and the component reduces to diag(w).
    dorvemat::CompositeComponent weights{dorvemat::SparseMatrix(n, n), Matrix(n, 0), Matrix(n, 0), w};
    auto V = std::make_shared<dorvemat::CompositeOperator>(n, n, std::vector<dorvemat::CompositeComponent>{weights});
    auto op = std::make_shared<dorvemat::XTVXOperator>(std::move(X), std::move(V));
    return new LinearOp(std::move(op), std::move(diag));
}

// Like the two-argument form, with d added to the diagonal of the product. For a single column X =
// (1, 2), w = (3, 4) and d = 5 the one diagonal entry is 3·1 + 4·4 + 5 = 24. The diagonal is
// computed first because X, w and d are all moved into the operator afterwards.
static LinearOp* xtvx_diag_linear_op(Matrix X, Vector w, Vector d) {
    if (w.size() != X.rows()) Rcpp::stop("weights must have length nrow(X)");
    if (d.size() != X.cols()) Rcpp::stop("diagonal must have length ncol(X)");
    Vector diag = dorvemat::gram_diagonal(X, w) + d;
    auto op = std::make_shared<XTVXDiagOperator>(std::move(X), std::move(w), std::move(d));
    return new LinearOp(std::move(op), std::move(diag));
}

// Returns a new handle around the same underlying operator and leaves self unchanged. The stored
// diagonal is scaled along with it so that the two stay consistent; an empty diagonal remains
// empty.
static SEXP linear_op_scaled(LinearOp* self, double s) {
    auto op = std::make_shared<ScaledOperator>(self->op, s);
    return make_handle(std::make_unique<LinearOp>(std::move(op), self->diag * s));
}

// -------------------------------------------------------------- constraints

// Sigma is always an operator argument; Q_noise is one too unless it is NULL,
// which leaves the noise covariance to scalar_noise · Sigma.
static dorvemat::AffineConstraints* create_affine_constraints(Vector Z, Vector Z_noisy, SEXP Sigma,
                                                              SEXP Q_noise, double scalar_noise) {
    OperatorPtr sigma = as_operator(Sigma);
    OperatorPtr noise = Rf_isNull(Q_noise) ? OperatorPtr() : as_operator(Q_noise);
    return new dorvemat::AffineConstraints(std::move(Z), std::move(Z_noisy), std::move(sigma),
                                           std::move(noise), scalar_noise);
}

// Without scalar_noise, which is then NaN: a model without Q_noise can still
// be built but refuses every solve.
static dorvemat::AffineConstraints* create_affine_constraints_default(Vector Z, Vector Z_noisy,
                                                                      SEXP Sigma, SEXP Q_noise) {
    return create_affine_constraints(std::move(Z), std::move(Z_noisy), Sigma, Q_noise,
                                     std::numeric_limits<double>::quiet_NaN());
}

// The contrast is moved to the heap and its ownership passes to the handle, so the R object does
// not depend on a local of this call.
static SEXP compute_contrast_wrapper(dorvemat::AffineConstraints* self, const Vector& v) {
    return make_handle(std::make_unique<dorvemat::AffineConstraintsContrast>(self->compute_contrast(v)));
}

static SEXP compute_covariance_contrast_wrapper(dorvemat::AffineConstraints* self, double theta_hat,
                                                double variance, const Vector& score_cov) {
    // An invalid_argument from the core is turned into an Rcpp exception with the same message;
    // other exception types pass through this handler untouched.
    try {
        return make_handle(std::make_unique<dorvemat::AffineConstraintsContrast>(
            self->compute_covariance_contrast(theta_hat, variance, score_cov)));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

// c(lower, upper) of the noise statistic's interval; A is copied into a dense
// operator on every call when it is an R matrix.
static Vector get_interval_wrapper(dorvemat::AffineConstraintsContrast* self, double t, SEXP A,
                                   const Vector& b) {
    // The local shared pointer keeps a converted matrix alive while get_interval works on it by
    // reference.
    const OperatorPtr op = as_operator(A);
    const dorvemat::Interval limits = self->get_interval(t, *op, b);
    Vector result(2);
    result << limits.first, limits.second;
    return result;
}

// ----------------------------------------------------------------- families

static double df_cdf_wrapper(dorvemat::DiscreteFamily* family, double theta, double x,
                             double tie_weight) {
    // The binding passes arguments by position and has no defaults, so a caller in R must always
    // supply tie_weight; the same holds for ccdf.
    return family->cdf(theta, x, tie_weight);
}

static double df_ccdf_wrapper(dorvemat::DiscreteFamily* family, double theta, double x,
                              double tie_weight) {
    return family->ccdf(theta, x, tie_weight);
}

static Rcpp::NumericVector df_equal_tailed_interval_wrapper(dorvemat::DiscreteFamily* family,
                                                            double observed, double alpha,
                                                            double tol) {
    // The pair becomes a numeric vector of length two in the same order, since R has no
    // counterpart for std::pair.
    const std::pair<double, double> bounds = family->equal_tailed_interval(observed, alpha, tol);
    return Rcpp::NumericVector::create(bounds.first, bounds.second);
}

// An R function as a weight function: called on a fresh copy of the grid in
// R's global environment, its value coerced to double. Rcpp::Function
// evaluates under R's unwind protection, so an R error inside the function
// unwinds the C++ frames as an exception and resumes as the same R error at
// the module boundary; the family holds no state that such an exit could
// leave half-changed.
static dorvemat::WeightFunction as_weight_function(SEXP fn) {
    // Constructing the Rcpp::Function refuses an object that is not a function, so a bad entry
    // fails when the family is made and not at its first use. The lambda captures it by value,
    // which protects the R function from garbage collection for as long as the weight function
    // exists.
    const Rcpp::Function f(fn);
    return [f](const Vector& grid) {
        const Rcpp::NumericVector x(grid.data(), grid.data() + grid.size());
        // Protected before the coercion, which may allocate.
        const Rcpp::Shield<SEXP> value(f(x));
        const Rcpp::NumericVector r = Rcpp::as<Rcpp::NumericVector>(value);
        // The values are copied into a Vector because r's memory belongs to R and may be collected
        // once this call returns.
        return Vector(Eigen::Map<const Vector>(r.begin(), r.size()));
    };
}

// Upper bound for n_grid: one vector of ten million doubles takes 80 MB, and a grid is held in
// several such vectors at a time.
constexpr int max_grid_points = 10000000;

static dorvemat::WeightedGaussianFamily* create_weighted_gaussian_family(
    double observed, double sigma, Rcpp::List weight_fns, double width, int n_grid) {
    // A NaN observation would compare false with every grid point and read as
    // P(T <= observed) = 0, a "significant" p-value for a value nobody saw.
    if (!std::isfinite(observed)) {
        Rcpp::stop(std::string("observed must be finite, got ") +
                   (std::isnan(observed) ? "NaN" : observed > 0 ? "Inf" : "-Inf"));
    }
    // The condition is written as a negation so that NaN is caught too: NaN > 0.0 is false,
    // whereas a plain sigma <= 0.0 test would let it through.
    if (!(sigma > 0.0 && std::isfinite(sigma))) {
        Rcpp::stop("sigma must be positive and finite, got %g", sigma);
    }
    // The same negated form rejects NaN here, but a width of exactly zero is accepted, unlike a
    // sigma of zero.
    if (!(width >= 0.0 && std::isfinite(width))) {
        Rcpp::stop("width must be non-negative and finite, got %g", width);
    }
    if (n_grid < 1) {
        Rcpp::stop("n_grid must be at least 1, got %d", n_grid);
    }
    // Every p-value or interval builds the grid and hands a copy to each
    // weight function: a grid near .Machine$integer.max points would ask for
    // tens of gigabytes and could end the R session through the system's
    // out-of-memory killer instead of an error.
    if (n_grid > max_grid_points) {
        Rcpp::stop("n_grid must be at most %d, got %d", max_grid_points, n_grid);
    }
    // The list is converted in order, one weight function per entry; an empty list gives a family
    // without weight functions.
    std::vector<dorvemat::WeightFunction> fns;
    fns.reserve(weight_fns.size());
    for (R_xlen_t i = 0; i < weight_fns.size(); ++i) fns.push_back(as_weight_function(weight_fns[i]));
    return new dorvemat::WeightedGaussianFamily(observed, sigma, std::move(fns), width, n_grid);
}

static Rcpp::NumericVector wgf_interval_wrapper(dorvemat::WeightedGaussianFamily* family,
                                                double center, double level) {
    const std::pair<double, double> bounds = family->interval(center, level);
    return Rcpp::NumericVector::create(bounds.first, bounds.second);
}

// -------------------------------------------------------------------- lasso

// The lasso core reads entries 0 … p − 1 of every vector it is given and
// never checks a length, so each length that R hands in is checked here,
// before any work, naming both sizes.
void require_length(const char* name, R_xlen_t given, std::int64_t expected, const char* what) {
    // For beta_hat of length 4 and a 5 x 5 Q the message reads: beta_hat must have length nrow(Q)
    // = 5, not 4. The parameter what is the text that tells the caller where the expected size
    // comes from.
    if (given != expected) {
        Rcpp::stop(std::string(name) + " must have length " + what + " = " + std::to_string(expected) + ", not " +
                   std::to_string(given));
    }
}

// For optional vectors: length zero passes as an argument left out, while a partly filled one is
// refused just as in require_length.
void require_empty_or_length(const char* name, R_xlen_t given, std::int64_t expected, const char* what) {
    if (given != 0 && given != expected) {
        Rcpp::stop(std::string(name) + " must be empty or have length " + what + " = " + std::to_string(expected) +
                   ", not " + std::to_string(given));
    }
}

static Rcpp::List lasso_post_selection_constraints_wrapper(Vector beta_hat, Vector G, SEXP Q, Vector D_diag, Vector L,
                                                           Vector U, double tol) {
    OperatorPtr op = as_operator(Q);
    // The length checks below take p from the number of rows alone, which describes both sides of
    // Q only once it is known to be square.
    if (op->rows() != op->cols()) {
        Rcpp::stop("Q must be square, not " + std::to_string(op->rows()) + " x " + std::to_string(op->cols()));
    }
    // p is read while op is still held; the call to the core moves the pointer away.
    const std::int64_t p = op->rows();
    require_length("beta_hat", beta_hat.size(), p, "nrow(Q)");
    require_length("D_diag", D_diag.size(), p, "nrow(Q)");
    require_empty_or_length("L", L.size(), p, "nrow(Q)");
    require_empty_or_length("U", U.size(), p, "nrow(Q)");
    auto result = dorvemat::lasso_post_selection_constraints(beta_hat, G, std::move(op), D_diag, L, U, tol);
    // A and score are handles on live operators, and score is the very operator that A holds.
    // Returning it separately lets R pass it on to selection_coordinates_cpp, which needs that
    // concrete type.
    return Rcpp::List::create(Rcpp::Named("A") = wrap_operator(result.A),
                              Rcpp::Named("score") = wrap_operator(result.A->score),
                              Rcpp::Named("b") = result.b,
                              Rcpp::Named("E") = result.E,
                              Rcpp::Named("E_c") = result.E_c,
                              Rcpp::Named("s_E") = result.s_E,
                              Rcpp::Named("v_Ec") = result.v_Ec,
                              Rcpp::Named("W") = result.W);
}

static SEXP selection_coordinates_cpp(SEXP score, Vector Z_noisy, Vector beta_hat, Vector G_hat, Vector Q_diag) {
    // Recovers the concrete operator type behind the general handle. An R matrix with the same
    // entries is refused as well, because as_operator turns it into a DenseOperator and the cast
    // then yields null; the test must come before S->cols() is called.
    auto S = std::dynamic_pointer_cast<const dorvemat::InactiveScoreOperator>(as_operator(score));
    if (!S) Rcpp::stop("score must be the inactive score operator from lasso_post_selection_constraints");
    const std::int64_t p = S->cols();
    require_length("Z_noisy", Z_noisy.size(), p, "ncol(score)");
    require_length("beta_hat", beta_hat.size(), p, "ncol(score)");
    require_length("G_hat", G_hat.size(), p, "ncol(score)");
    // Q_diag alone may be empty here. The other three vectors must have one entry per column of
    // score, that is, one per coefficient of the full problem and not one per active coefficient.
    require_empty_or_length("Q_diag", Q_diag.size(), p, "ncol(score)");
    return make_handle(
        std::make_unique<dorvemat::SelectionCoordinates>(std::move(S), Z_noisy, beta_hat, G_hat, std::move(Q_diag)));
}

static Rcpp::List estimand_list(const dorvemat::ContrastEstimand& estimand) {
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("eta") = estimand.eta, Rcpp::Named("offset") = estimand.offset);
    // The class attribute makes the plain list an S3 object, so R methods for ContrastEstimand
    // dispatch on it.
    out.attr("class") = "ContrastEstimand";
    return out;
}

static Vector coords_contrast(const dorvemat::SelectionCoordinates* self, Vector a_E, Vector a_Ec) {
    try {
        return self->contrast(a_E, a_Ec);
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

static Rcpp::List coords_estimand(const dorvemat::SelectionCoordinates* self, Vector a_E, Vector a_Ec,
                                  std::string basis) {
    try {
        return estimand_list(self->estimand(a_E, a_Ec, basis));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

// The index j reaches the core as given; no shift between R's one-based and C++'s zero-based
// counting happens in this binding. The same goes for inactive_coef and for the vector J of
// inactive_S.
static Rcpp::List coords_inactive_score(const dorvemat::SelectionCoordinates* self, int j, std::string basis) {
    try {
        return estimand_list(self->inactive_score(j, basis));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

static Rcpp::List coords_inactive_coef(const dorvemat::SelectionCoordinates* self, int j, std::string basis) {
    try {
        return estimand_list(self->inactive_coef(j, basis));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

static Vector coords_inactive_S(const dorvemat::SelectionCoordinates* self, std::vector<int> J) {
    try {
        return self->inactive_S(J);
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

static Vector coords_refit_coef(const dorvemat::SelectionCoordinates* self, Vector v) {
    // v covers all columns of score, active and inactive together. The core would read past the
    // end of a shorter vector, so the length is settled before coef runs, and likewise before
    // multiply in coords_refit_score.
    require_length("v", v.size(), self->score->cols(), "ncol(score)");
    return self->score->coef(v);
}

static Vector coords_refit_score(const dorvemat::SelectionCoordinates* self, Vector v) {
    require_length("v", v.size(), self->score->cols(), "ncol(score)");
    return self->score->multiply(v);
}

// The plain accessors from here on return by value: R receives a copy, and changing it does not
// alter the coordinates.
static Vector coords_lasso_coef_offset(const dorvemat::SelectionCoordinates* self) { return self->lasso_coef_offset; }

static Vector coords_lasso_score_offset(const dorvemat::SelectionCoordinates* self) { return self->lasso_score_offset; }

static std::vector<int> coords_E(const dorvemat::SelectionCoordinates* self) { return self->score->E; }

static std::vector<int> coords_E_c(const dorvemat::SelectionCoordinates* self) { return self->score->E_c; }

// Unlike the vector accessors this one shares the operator instead of copying it. The new handle
// co-owns it, so it remains usable after the coordinates object is gone.
static SEXP coords_score_operator(const dorvemat::SelectionCoordinates* self) { return wrap_operator(self->score); }

static SEXP screened_selection_cpp(SEXP A_lasso, Vector b_lasso, SEXP coords, Vector G_hat, Vector Z_noisy,
                                   double threshold, int top_k, std::string conditioning) {
    // A borrowed pointer: the object stays owned by its R handle, which the argument coords keeps
    // alive for the duration of the call.
    const auto* selection =
        unwrap_cpp_object<dorvemat::SelectionCoordinates>(coords, "Rcpp_SelectionCoordinatesCpp");
    OperatorPtr A = as_operator(A_lasso);
    const std::int64_t p = selection->score->cols();
    // A_lasso and score must act on the same full vector of coefficients, so their column counts
    // have to agree; the number of rows of A_lasso is free and fixes the length of b_lasso.
    if (A->cols() != p) {
        Rcpp::stop("A_lasso must have ncol(score) = " + std::to_string(p) + " columns, not " +
                   std::to_string(A->cols()));
    }
    require_length("b_lasso", b_lasso.size(), A->rows(), "nrow(A_lasso)");
    require_length("G_hat", G_hat.size(), p, "ncol(score)");
    require_length("Z_noisy", Z_noisy.size(), p, "ncol(score)");
    // The constructor runs inside the try block so that an argument it rejects with
    // invalid_argument becomes an R error with its message.
    try {
        return make_handle(std::make_unique<dorvemat::ScreenedSelection>(std::move(A), b_lasso, *selection, G_hat,
                                                                         Z_noisy, threshold, top_k, conditioning));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

// These accessors follow the same pattern as those of the coordinates: vectors and scalars are
// copied out, while A and A_screen are handles that share the operator.
static std::vector<int> screened_screened(const dorvemat::ScreenedSelection* self) { return self->screened; }

static Vector screened_signs(const dorvemat::ScreenedSelection* self) { return self->screened_signs; }

static int screened_first_dropped(const dorvemat::ScreenedSelection* self) { return self->first_dropped; }

static double screened_first_dropped_sign(const dorvemat::ScreenedSelection* self) {
    return self->first_dropped_sign;
}

static bool screened_observed_feasible(const dorvemat::ScreenedSelection* self) { return self->observed_feasible; }

static Vector screened_b(const dorvemat::ScreenedSelection* self) { return self->b; }

static Vector screened_b_screen(const dorvemat::ScreenedSelection* self) { return self->b_screen; }

static SEXP screened_A(const dorvemat::ScreenedSelection* self) { return wrap_operator(self->A); }

static SEXP screened_A_screen(const dorvemat::ScreenedSelection* self) { return wrap_operator(self->A_screen); }

// ------------------------------------------------------------- registration

RCPP_MODULE(dorvemat_cpp) {
    using dorvemat::AffineConstraints;
    using dorvemat::AffineConstraintsContrast;
    using dorvemat::TruncatedGaussian;
    // While this body runs, Rcpp's current scope is the module being filled; the scope is cleared
    // once registration ends, so the pointer has to be taken here for is_exposed_class to use
    // later.
    registered_module = ::getCurrentScope();

    // The list names the R arguments in the order of the C++ parameters, and values are passed by
    // position, so the two orders must change together. Only tol has a default.
    Rcpp::function("lasso_post_selection_constraints", &lasso_post_selection_constraints_wrapper,
                   Rcpp::List::create(Rcpp::_["beta_hat"], Rcpp::_["G"], Rcpp::_["Q"], Rcpp::_["D_diag"],
                                      Rcpp::_["L"], Rcpp::_["U"], Rcpp::_["tol"] = 1e-06));

    // Members bound with field can be both read and assigned from R. No constructor is registered,
    // since a contrast is the result of a computation on an AffineConstraints object.
    Rcpp::class_<AffineConstraintsContrast>("AffineConstraintsContrast")
        .field("gamma", &AffineConstraintsContrast::gamma)
        .field("c", &AffineConstraintsContrast::c)
        .field("bar_gamma", &AffineConstraintsContrast::bar_gamma)
        .field("bar_s", &AffineConstraintsContrast::bar_s)
        .field("n_o", &AffineConstraintsContrast::n_o)
        .field("bar_n_o", &AffineConstraintsContrast::bar_n_o)
        .field("theta_hat", &AffineConstraintsContrast::theta_hat)
        .field("bar_theta", &AffineConstraintsContrast::bar_theta)
        .field("splitting_variance", &AffineConstraintsContrast::splitting_variance)
        .field("splitting_estimator", &AffineConstraintsContrast::splitting_estimator)
        .field("naive_variance", &AffineConstraintsContrast::naive_variance)
        .method("get_interval", &get_interval_wrapper);

    // The three factories are told apart by the number of arguments: one gives the matrix itself,
    // two the weighted product, three the weighted product plus a diagonal. Each returns a raw
    // pointer whose ownership passes to the R object.
    Rcpp::class_<LinearOp>("LinearOp")
        .factory<Matrix>(dense_linear_op)
        .factory<Matrix, Vector>(xtvx_linear_op)
        .factory<Matrix, Vector, Vector>(xtvx_diag_linear_op)
        .method("multiply", &LinearOp::multiply)
        .method("multiply_transpose", &LinearOp::multiply_transpose)
        .method("rows", &LinearOp::rows)
        .method("cols", &LinearOp::cols)
        .method("diagonal", &LinearOp::diagonal)
        .method("to_dense", &LinearOp::to_dense)
        .method("scaled", &linear_op_scaled);

    // The free functions take a pointer to const, which Rcpp accepts through const_method and not
    // through method. The registered name is also used, with the prefix Rcpp_, in
    // screened_selection_cpp, so renaming it here means renaming it there.
    Rcpp::class_<dorvemat::SelectionCoordinates>("SelectionCoordinatesCpp")
        .const_method("contrast", &coords_contrast)
        .const_method("estimand", &coords_estimand)
        .const_method("inactive_score", &coords_inactive_score)
        .const_method("inactive_coef", &coords_inactive_coef)
        .const_method("inactive_S", &coords_inactive_S)
        .const_method("refit_coef", &coords_refit_coef)
        .const_method("refit_score", &coords_refit_score)
        .const_method("lasso_coef_offset", &coords_lasso_coef_offset)
        .const_method("lasso_score_offset", &coords_lasso_score_offset)
        .const_method("E", &coords_E)
        .const_method("E_c", &coords_E_c)
        .const_method("score_operator", &coords_score_operator);

    Rcpp::class_<dorvemat::ScreenedSelection>("ScreenedSelectionCpp")
        .const_method("screened", &screened_screened)
        .const_method("screened_signs", &screened_signs)
        .const_method("first_dropped", &screened_first_dropped)
        .const_method("first_dropped_sign", &screened_first_dropped_sign)
        .const_method("observed_feasible", &screened_observed_feasible)
        .const_method("b", &screened_b)
        .const_method("b_screen", &screened_b_screen)
        .const_method("A", &screened_A)
        .const_method("A_screen", &screened_A_screen);

    // No argument has a default, so even the optional Q_diag must be passed, as a vector of length
    // zero when there is none.
    Rcpp::function("selection_coordinates_cpp", &selection_coordinates_cpp,
                   Rcpp::List::create(Rcpp::_["score"], Rcpp::_["Z_noisy"], Rcpp::_["beta_hat"], Rcpp::_["G_hat"],
                                      Rcpp::_["Q_diag"]));
    Rcpp::function("screened_selection_cpp", &screened_selection_cpp,
                   Rcpp::List::create(Rcpp::_["A_lasso"], Rcpp::_["b_lasso"], Rcpp::_["coords"], Rcpp::_["G_hat"],
                                      Rcpp::_["Z_noisy"], Rcpp::_["threshold"], Rcpp::_["top_k"],
                                      Rcpp::_["conditioning"]));

    // Again the argument count decides: five arguments include scalar_noise, four take the variant
    // that fills in NaN. Sigma and Q_noise are bound as SEXP so that each can be an R matrix or a
    // LinearOp handle.
    Rcpp::class_<AffineConstraints>("AffineConstraints")
        .factory<Vector, Vector, SEXP, SEXP, double>(create_affine_constraints)
        .factory<Vector, Vector, SEXP, SEXP>(create_affine_constraints_default)
        .method("solve_contrast", &AffineConstraints::solve_contrast)
        .method("compute_contrast", &compute_contrast_wrapper)
        .method("compute_covariance_contrast", &compute_covariance_contrast_wrapper);

    Rcpp::class_<dorvemat::DiscreteFamily>("DiscreteFamily")
        .constructor<Vector, Vector, double>()
        .method("get_theta", &dorvemat::DiscreteFamily::get_theta)
        .method("set_theta", &dorvemat::DiscreteFamily::set_theta)
        .method("get_partition", &dorvemat::DiscreteFamily::get_partition)
        .method("pdf", &dorvemat::DiscreteFamily::pdf)
        .method("cdf", &df_cdf_wrapper)
        .method("ccdf", &df_ccdf_wrapper)
        .method("equal_tailed_interval", &df_equal_tailed_interval_wrapper);

    // The seven constructor arguments are all doubles matched by position, so no type check
    // notices when two of them are swapped.
    Rcpp::class_<TruncatedGaussian>("TruncatedGaussian")
        .constructor<double, double, double, double, double, double, double>()
        .method("weight", &TruncatedGaussian::weight);

    // A factory is used in place of a constructor so that the argument checks and the conversion
    // of the R functions run before the family is built.
    Rcpp::class_<dorvemat::WeightedGaussianFamily>("WeightedGaussianFamily")
        .factory<double, double, Rcpp::List, double, int>(create_weighted_gaussian_family)
        .method("pvalue", &dorvemat::WeightedGaussianFamily::pvalue)
        .method("interval", &wgf_interval_wrapper);

    // Both calls must stay inside this body: their registrations go to the current scope, which is
    // this module only while the body runs.
    register_workflow_entries();
    register_glm_path_entries();
}

extern "C" {

// The function that the RCPP_MODULE block generates; R calls it to run the registrations above and
// obtain the module.
SEXP _rcpp_module_boot_dorvemat_cpp();

// The 0 is the number of arguments R checks on a call, and the row of null pointers marks the end
// of the table.
static const R_CallMethodDef call_entries[] = {
    {"_rcpp_module_boot_dorvemat_cpp", reinterpret_cast<DL_FUNC>(&_rcpp_module_boot_dorvemat_cpp), 0},
    {nullptr, nullptr, 0}};

// R runs this routine when it loads the library and finds it by name, so the part after R_init_
// has to match the library's name. With dynamic symbols switched off, R looks up only the
// registered entry and does not search the library for other exported names.
void R_init_dorvemat(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}

}
