// placeholder until the policy tree lands
namespace nb {}
